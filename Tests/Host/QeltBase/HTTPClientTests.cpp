#include "RunRequest.h"
#include "ScopedEnvironment.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/Platform.h>
#include <TestSupport/RawAnswerServer.h>
#include <TestSupport/ScratchFiles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Qelt {
namespace {

using Method = HTTPRequest::Method;
using TestSupport::LoopbackHttpServer;
using TestSupport::RawAnswerServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return lower(text).find(lower(part)) != std::string::npos;
}

HTTPRequest makeRequest(Method method, std::string url) {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(method);
    request.setURL(std::move(url));
    return request;
}

HTTPResponse run(IHTTPClient& client, HTTPRequest request) {
    return runRequest(client, std::move(request));
}

ScriptedResponse echoTarget(const RecordedRequest& request) {
    return {200, request.target, {}, {}, false};
}

class HTTPClientTest : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return server.baseUrl() + path; }

    LoopbackHttpServer server;
    HTTPClient client{true};
};

TEST_F(HTTPClientTest, SendsEachMethodWithItsTargetHeadersAndBody) {
    struct Case {
        Method method;
        std::string verb;
        HTTPRequest::Headers headers;
        std::string body;
        std::optional<std::string> contentLength;
    };
    const HTTPRequest::Headers json{
        {"X-First", "1"}, {"Content-Type", "application/json"}, {"Accept", "*/*"}, {"X-Empty", ""}};
    const std::vector<Case> cases{
        {Method::Get, "GET", json, "", std::nullopt},
        {Method::Post, "POST", json, "a=1&b=2", "7"},
        {Method::Put, "PUT", json, R"({"value":"x y"})", "15"},
        {Method::Put, "PUT", {}, "", "0"},
        // Large enough that a transport waiting for "100 Continue" would show.
        {Method::Put, "PUT", {}, std::string(std::size_t{2} * 1024 * 1024, 'v'), "2097152"},
        {Method::Delete, "DELETE", json, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb + " with a body of " + std::to_string(c.body.size()) + " bytes");
        const auto before = server.requests().size();
        auto request = makeRequest(c.method, url("/v1/preference/s/user/u/key%20one?x=1"));
        for (const auto& [name, value] : c.headers) {
            request.setHeader(name, value);
        }
        request.setData(c.body);
        EXPECT_EQ(run(client, request).getCode(), 200);

        const auto recorded = server.requests();
        ASSERT_EQ(recorded.size(), before + 1);
        const auto& got = recorded.back();
        EXPECT_EQ(got.method, c.verb);
        EXPECT_EQ(got.target, "/v1/preference/s/user/u/key%20one?x=1");
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("Content-Length"), c.contentLength);
        EXPECT_EQ(got.header("Transfer-Encoding"), std::nullopt);
        EXPECT_EQ(got.header("Expect"), std::nullopt);
        // Exactly the headers that were set, in order (besides the transport's own).
        HTTPRequest::Headers sent;
        std::copy_if(got.headers.begin(), got.headers.end(), std::back_inserter(sent), [&](const auto& header) {
            return std::any_of(c.headers.begin(), c.headers.end(),
                               [&](const auto& set) { return lower(set.first) == lower(header.first); });
        });
        EXPECT_EQ(sent, c.headers);
        if (c.headers.empty()) {
            EXPECT_EQ(got.header("Content-Type"), std::nullopt);
        }
    }
}

TEST_F(HTTPClientTest, DeliversStatusBodyHeadersAndTimings) {
    server.setHandler([](const RecordedRequest&) {
        return ScriptedResponse{201, "created", {{"X-Reply", "yes"}, {"X-Other", "two words"}}, {}, false};
    });
    auto request = makeRequest(Method::Post, url("/things"));
    request.reqInfo(nullptr, "test.create", true);
    const auto response = run(client, request);
    EXPECT_EQ(response.getCode(), 201);
    EXPECT_EQ(response.getData(), "created");
    EXPECT_TRUE(response.isSuccessful());
    EXPECT_EQ(response.getHeader("x-reply"), "yes");
    EXPECT_EQ(response.getHeader("X-Other"), "two words");
    const auto& headers = response.getHeaders();
    const auto position = [&](const std::string& name) {
        return std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    };
    EXPECT_LT(position("X-Reply"), position("X-Other"));
    EXPECT_TRUE(std::none_of(headers.begin(), headers.end(),
                             [](const auto& h) { return h.first.rfind("HTTP/", 0) == 0 || h.first.empty(); }));
    EXPECT_TRUE(response.getElapsed().has_value());

    EXPECT_FALSE(run(client, makeRequest(Method::Get, url("/untimed"))).getElapsed().has_value());
}

TEST_F(HTTPClientTest, BodiesOfManyWritesArriveWhole) {
    std::string large(std::size_t{3} * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 23);
    }
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        server.setHandler([&](const RecordedRequest&) {
            ScriptedResponse answer{200, large, {}, {}, false};
            if (chunked) {
                answer.headers.emplace_back("Transfer-Encoding", "chunked");
            }
            return answer;
        });
        const auto response = run(client, makeRequest(Method::Get, url("/large")));
        EXPECT_EQ(response.getCode(), 200);
        EXPECT_TRUE(response.getData() == large) << "got " << response.getData().size() << " bytes";
    }
}

TEST_F(HTTPClientTest, OnlyTwoHundredsSucceedAndRedirectsAreNotFollowed) {
    const std::vector<std::pair<int, bool>> cases{{200, true},  {204, true},  {299, true}, {300, false},
                                                  {302, false}, {404, false}, {500, false}};
    for (const auto& [status, successful] : cases) {
        SCOPED_TRACE(status);
        server.setHandler([status = status, this](const RecordedRequest&) {
            return ScriptedResponse{status, status == 204 ? "" : "body", {{"Location", url("/elsewhere")}}, {}, false};
        });
        const auto before = server.requests().size();
        const auto response = run(client, makeRequest(Method::Get, url("/status")));
        EXPECT_EQ(response.getCode(), status);
        EXPECT_EQ(response.isSuccessful(), successful);
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

TEST_F(HTTPClientTest, KeepAliveReusesOneConnection) {
    run(client, makeRequest(Method::Get, url("/one")));
    run(client, makeRequest(Method::Put, url("/two")));
    run(client, makeRequest(Method::Delete, url("/three")));
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3U);
    EXPECT_EQ(recorded[0].connectionId, recorded[1].connectionId);
    EXPECT_EQ(recorded[1].connectionId, recorded[2].connectionId);
    EXPECT_EQ(server.connectionCount(), 1U);
}

// A kept-alive connection serves request after request; each must send only
// what it set, whatever the request before it sent, however many different
// header sets came in between. (A POST, which may not be sent twice, may open
// a connection of its own: see ReusedConnection in the retry tests.)
TEST_F(HTTPClientTest, EachRequestSendsOnlyWhatItSetWhateverCameBefore) {
    struct Step {
        Method method;
        std::string verb;
        HTTPRequest::Headers headers;
        std::string body;
    };
    const HTTPRequest::Headers json{{"X-A", "1"}, {"Content-Type", "application/json"}};
    const auto headerSet = [](int n) { return HTTPRequest::Headers{{"X-Set", std::to_string(n)}}; };
    const std::vector<Step> steps{
        {Method::Put, "PUT", json, "one"},
        {Method::Get, "GET", {}, ""},
        {Method::Delete, "DELETE", {{"X-B", "2"}}, ""},
        {Method::Post, "POST", {}, "two"},
        {Method::Get, "GET", {{"X-A", "1"}}, ""},
        {Method::Put, "PUT", json, "three"},
        {Method::Get, "GET", headerSet(1), ""},
        {Method::Get, "GET", headerSet(2), ""},
        {Method::Get, "GET", headerSet(3), ""},
        {Method::Get, "GET", headerSet(4), ""},
        {Method::Get, "GET", headerSet(5), ""},
        {Method::Get, "GET", headerSet(1), ""},
        {Method::Delete, "DELETE", {}, ""},
    };
    std::size_t newestConnection = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.verb);
        auto request = makeRequest(step.method, url("/step"));
        for (const auto& [name, value] : step.headers) {
            request.setHeader(name, value);
        }
        request.setData(step.body);
        EXPECT_EQ(run(client, request).getCode(), 200);

        const auto recorded = server.requests();
        ASSERT_EQ(recorded.size(), i + 1);
        const auto& got = recorded.back();
        EXPECT_EQ(got.method, step.verb);
        EXPECT_EQ(got.body, step.body);
        EXPECT_EQ(got.header("Content-Length").has_value(), !step.body.empty());
        for (const std::string name : {"X-A", "X-B", "X-Set", "Content-Type"}) {
            const auto sent = std::find_if(step.headers.begin(), step.headers.end(),
                                           [&](const auto& header) { return header.first == name; });
            EXPECT_EQ(got.header(name), sent == step.headers.end() ? std::nullopt : std::optional(sent->second))
                << name;
        }
        if (i > 0 && step.method != Method::Post) {
            EXPECT_LE(got.connectionId, newestConnection);
        }
        newestConnection = std::max(newestConnection, got.connectionId);
    }

    // A request's own timeout holds for that request alone.
    server.setHandler([](const RecordedRequest&) {
        return ScriptedResponse{200, "late", {}, std::chrono::milliseconds(1'500), false};
    });
    auto hurried = makeRequest(Method::Get, url("/slow"));
    hurried.timeoutMs = 200;
    EXPECT_EQ(run(client, hurried).getCode(), 0);
    EXPECT_EQ(run(client, makeRequest(Method::Get, url("/slow"))).getData(), "late");
}

TEST_F(HTTPClientTest, WithoutKeepAliveEachRequestOpensItsOwnConnection) {
    HTTPClient fresh(false);
    run(fresh, makeRequest(Method::Get, url("/one")));
    run(fresh, makeRequest(Method::Get, url("/two")));
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2U);
    EXPECT_NE(recorded[0].connectionId, recorded[1].connectionId);
    EXPECT_EQ(server.connectionCount(), 2U);
}

TEST_F(HTTPClientTest, ConnectionClosedByTheServerIsReplacedTransparently) {
    server.setHandler([](const RecordedRequest&) { return ScriptedResponse{200, "ok", {}, {}, true}; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(client, makeRequest(Method::Get, url("/closing"))).getData(), "ok");
    }
    EXPECT_EQ(server.connectionCount(), 3U);
}

TEST(HTTPClientTimeoutTest, TotalTimeoutComesFromTheRequestOrTheClient) {
    struct Case {
        const char* name;
        std::chrono::milliseconds clientTotal;
        std::uint32_t requestTimeoutMs;
        std::chrono::milliseconds serverDelay;
        bool timesOut;
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases{
        {"request timeout shorter than the answer", milliseconds(30'000), 200, milliseconds(2'000), true},
        {"client default shorter than the answer", milliseconds(200), 0, milliseconds(2'000), true},
        {"request timeout overrides a short default", milliseconds(100), 5'000, milliseconds(300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&c](const RecordedRequest&) {
            return ScriptedResponse{200, "late", {}, c.serverDelay, false};
        });
        HTTPClientOptions options;
        options.setTotalTimeout(c.clientTotal);
        HTTPClient client(true, options);
        auto request = makeRequest(Method::Get, server.baseUrl() + "/slow");
        request.timeoutMs = c.requestTimeoutMs;
        const auto response = run(client, request);
        if (c.timesOut) {
            EXPECT_EQ(response.getCode(), 0);
            EXPECT_FALSE(response.isSuccessful());
            EXPECT_TRUE(contains(response.getData(), "timeout") || contains(response.getData(), "timed out"))
                << response.getData();
        } else {
            EXPECT_EQ(response.getCode(), 200);
            EXPECT_EQ(response.getData(), "late");
        }
    }
}

TEST(HTTPClientTimeoutTest, NonPositiveTimeoutsAreRefusedWhenTheClientIsBuilt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds connect;
        std::chrono::milliseconds total;
        const char* message; // null when the client is built
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases{
        {"zero connect timeout", milliseconds(0), milliseconds(1'000),
         "HTTPClientOptions::connectTimeout must be positive"},
        {"negative connect timeout", milliseconds(-1), milliseconds(1'000),
         "HTTPClientOptions::connectTimeout must be positive"},
        {"zero total timeout", milliseconds(1'000), milliseconds(0),
         "HTTPClientOptions::totalTimeout must be positive"},
        {"negative total timeout", milliseconds(1'000), milliseconds(-5),
         "HTTPClientOptions::totalTimeout must be positive"},
        {"one millisecond each", milliseconds(1), milliseconds(1), nullptr},
        {"the longest total", milliseconds(1'000), milliseconds::max(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPClientOptions options;
        options.setConnectTimeout(c.connect);
        options.setTotalTimeout(c.total);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(HTTPClient(true, options));
            continue;
        }
        try {
            HTTPClient client(true, options);
            ADD_FAILURE() << "the client was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(HTTPClientOptionsCheck, ACaBundleThatCannotBeReadIsRefusedWhenTheClientIsBuilt) {
    const TestSupport::TempDir dir("qelt-ca-bundle");
    const std::filesystem::path bundle = dir.path() / "bundle.pem";
    // Readability is checked when the client is built; whether the file
    // holds certificates only each HTTPS request can tell.
    TestSupport::writeFile(bundle, "not a certificate\n");
    for (const std::filesystem::path& path : {dir.path() / "missing.pem", dir.path()}) {
        SCOPED_TRACE(path.string());
        HTTPClientOptions options;
        options.setCaBundlePath(path.string());
        try {
            HTTPClient client(true, options);
            ADD_FAILURE() << "the client was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "HTTPClientOptions::caBundlePath does not name a readable file");
        }
    }
    HTTPClientOptions readable;
    readable.setCaBundlePath(bundle.string());
    EXPECT_NO_THROW(HTTPClient(true, readable));
}

TEST(HTTPClientTimeoutTest, TheLongestTotalTimeoutStillAnswers) {
    // A host that wants no practical limit gives the largest one; the
    // transports must not overflow it into an instant timeout.
    LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{200, "fine", {}, {}, false}; });
    HTTPClientOptions options;
    options.setTotalTimeout(std::chrono::milliseconds::max());
    HTTPClient client(true, options);
    const auto response = run(client, makeRequest(Method::Get, server.baseUrl() + "/long"));
    EXPECT_EQ(response.getCode(), 200) << response.getData();
}

TEST(HTTPClientFailureTest, RefusedConnectionIsStatusZeroWithAReadableBody) {
    HTTPClient client(true);
    const std::string url = "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort()) + "/x";
    const auto response = run(client, makeRequest(Method::Get, url));
    EXPECT_EQ(response.getCode(), 0);
    EXPECT_FALSE(response.isSuccessful());
    EXPECT_TRUE(contains(response.getData(), "refused")) << response.getData();
}

TEST(HTTPClientFailureTest, BrokenAnswersAreStatusZeroWithAReadableBody) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"body shorter than its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
        {"connection closed without an answer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawAnswerServer server(c.answer);
        HTTPClient client(true);
        const auto response = run(client, makeRequest(Method::Get, server.url()));
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_FALSE(response.isSuccessful());
        EXPECT_FALSE(response.getData().empty());
        EXPECT_NE(response.getData(), "short");
    }
}

TEST(HTTPClientFailureTest, ChunkedBodyCutOffIsStatusZero) {
    if (TestSupport::runningUnderWine()) {
        // Wine's WinHTTP ends such a body quietly at the close, leaving no
        // sign of the missing chunks to a client of its API.
        GTEST_SKIP() << "Wine's WinHTTP does not report a chunked body cut off by the close";
    }
    RawAnswerServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nshort");
    HTTPClient client(true);
    const auto response = run(client, makeRequest(Method::Get, server.url()));
    EXPECT_EQ(response.getCode(), 0);
    EXPECT_NE(response.getData(), "short");
}

TEST_F(HTTPClientTest, MalformedRequestsFailWithoutReachingTheServer) {
    struct Case {
        const char* name;
        std::string url;
        HTTPRequest::Headers headers;
        Method method = Method::Put;
    };
    const std::string good = url("/ok");
    const std::vector<Case> cases{
        {"space in URL", url("/a b"), {}},
        {"line break in URL", url("/a\r\nX-Injected: 1"), {}},
        {"NUL in URL", url(std::string("/a\0b", 4)), {}},
        {"empty URL", "", {}},
        {"not a URL", "no scheme here", {}},
        {"scheme other than http(s)", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/f", {}},
        {"file scheme", "file:///etc/hostname", {}},
        {"colon in header name", good, {{"X-A: b", "c"}}},
        {"line break in header name", good, {{"X-A\r\nX-B", "c"}}},
        {"empty header name", good, {{"", "c"}}},
        {"CR LF in header value", good, {{"X-A", "b\r\nX-Injected: 1"}}},
        {"lone LF in header value", good, {{"X-A", "b\nc"}}},
        {"NUL in header value", good, {{"X-A", std::string("b\0c", 3)}}},
        {"no such method", good, {}, static_cast<Method>(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = makeRequest(c.method, c.url);
        request.setHeader("Accept", "application/json");
        for (const auto& [name, value] : c.headers) {
            request.setHeader(name, value);
        }
        request.setData("{}");
        const auto response = run(client, request);
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_FALSE(response.isSuccessful());
        EXPECT_FALSE(response.getData().empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPClientUserAgentTest, SentUnlessTheRequestSetsItsOwnOrItIsEmpty) {
    LoopbackHttpServer server;
    const auto userAgentsSent = [&server](const HTTPClientOptions& options, const HTTPRequest::Headers& headers) {
        HTTPClient client(true, options);
        auto request = makeRequest(Method::Put, server.baseUrl() + "/ua");
        for (const auto& [name, value] : headers) {
            request.setHeader(name, value);
        }
        run(client, request);
        const auto recorded = server.requests();
        std::vector<std::string> sent;
        for (const auto& [name, value] : recorded.back().headers) {
            if (lower(name) == "user-agent") {
                sent.push_back(value);
            }
        }
        return sent;
    };
    HTTPClientOptions none;
    none.setUserAgent("");
    EXPECT_EQ(userAgentsSent({}, {}), std::vector<std::string>{HTTPClientOptions().userAgent()});
    EXPECT_EQ(userAgentsSent({}, {{"user-agent", "mine/2"}}), std::vector<std::string>{"mine/2"});
    EXPECT_EQ(userAgentsSent(none, {}), std::vector<std::string>{});

    HTTPClientOptions injecting;
    injecting.setUserAgent("agent\r\nX-Injected: 1");
    EXPECT_THROW(HTTPClient(true, injecting), std::invalid_argument);
}

TEST(HTTPClientBodyCapTest, BodyOverTheCapIsATransportFailure) {
    struct Case {
        const char* name;
        std::size_t bodyBytes;
        bool chunked;
        bool fits;
    };
    const std::vector<Case> cases{
        {"announced length at the cap", 1024, false, true},
        {"announced length over the cap", 1025, false, false},
        {"chunked body at the cap", 1024, true, true},
        {"chunked body far over the cap", std::size_t{256} * 1024, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&c](const RecordedRequest&) {
            ScriptedResponse answer{200, std::string(c.bodyBytes, 'x'), {}, {}, false};
            if (c.chunked) {
                answer.headers.emplace_back("Transfer-Encoding", "chunked");
            }
            return answer;
        });
        HTTPClientOptions options;
        options.setMaxResponseBytes(1024);
        HTTPClient client(true, options);
        const auto response = run(client, makeRequest(Method::Get, server.baseUrl() + "/big"));
        if (c.fits) {
            EXPECT_EQ(response.getCode(), 200);
            EXPECT_EQ(response.getData().size(), c.bodyBytes);
        } else {
            EXPECT_EQ(response.getCode(), 0);
            EXPECT_EQ(response.getData(), "Response body exceeds the limit of 1024 bytes");
        }
    }
}

TEST(HTTPClientBodyCapTest, RequestBodyOverItsCapIsRefusedBeforeAnythingIsSent) {
    LoopbackHttpServer server;
    HTTPClientOptions options;
    options.setMaxRequestBytes(1024);
    HTTPClient client(true, options);
    for (const Method method : {Method::Put, Method::Post}) {
        HTTPRequest atCap = makeRequest(method, server.baseUrl() + "/at-cap");
        atCap.setData(std::string(1024, 'x'));
        EXPECT_EQ(run(client, atCap).getCode(), 200);

        HTTPRequest overCap = makeRequest(method, server.baseUrl() + "/over-cap");
        overCap.setData(std::string(1025, 'x'));
        const HTTPResponse refused = run(client, overCap);
        EXPECT_EQ(refused.getCode(), 0);
        EXPECT_EQ(refused.getData(),
                  "Request body of 1025 bytes exceeds the limit of 1024 bytes (HTTPClientOptions::maxRequestBytes)");
    }
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].target, "/at-cap");
    EXPECT_EQ(received[1].target, "/at-cap");
}

TEST(HTTPClientAuthTest, HostCredentialsAreSentOnlyWhenAskedForAndPresent) {
    using AuthType = HTTPRequest::AuthType;
    struct Case {
        const char* name;
        AuthType authType;
        bool hasProvider;
        std::optional<std::string> token;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"no auth with a token", AuthType::None, true, "secret-token", std::nullopt},
        {"host credentials with a token", AuthType::HostCredentials, true, "secret-token", "Bearer secret-token"},
        {"host credentials without a token", AuthType::HostCredentials, true, std::nullopt, std::nullopt},
        {"host credentials with an empty token", AuthType::HostCredentials, true, "", std::nullopt},
        {"host credentials without a provider", AuthType::HostCredentials, false, std::nullopt, std::nullopt},
    };
    LoopbackHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPClientOptions options;
        if (c.hasProvider) {
            options.setTokenProvider([&c] { return c.token; });
        }
        HTTPClient client(true, options);
        auto request = makeRequest(Method::Get, server.baseUrl() + "/auth");
        request.setAuthType(c.authType);
        EXPECT_EQ(run(client, request).getCode(), 200);
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().header("Authorization"), c.expected);
    }
}

TEST(HTTPClientAuthTest, HostCredentialsReplaceAnAuthorizationHeaderOnTheRequest) {
    LoopbackHttpServer server;
    HTTPClientOptions options;
    options.setTokenProvider([] { return std::optional<std::string>("tok"); });
    HTTPClient client(true, options);
    auto request = makeRequest(Method::Get, server.baseUrl() + "/auth");
    request.setHeader("authorization", "Basic abc");
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);
    run(client, request);
    const auto headers = server.requests().at(0).headers;
    EXPECT_EQ(
        std::count_if(headers.begin(), headers.end(), [](const auto& h) { return lower(h.first) == "authorization"; }),
        1);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer tok");
}

TEST(HTTPClientAuthTest, TokenThatCouldSplitTheRequestIsRefusedAndNotShown) {
    LoopbackHttpServer server;
    const std::vector<std::string> tokens{"abc\r\nX-Injected: 1", "abc\ndef", std::string("abc\0def", 7)};
    for (const auto& token : tokens) {
        HTTPClientOptions options;
        options.setTokenProvider([&token] { return token; });
        HTTPClient client(true, options);
        auto request = makeRequest(Method::Get, server.baseUrl() + "/auth");
        request.setAuthType(HTTPRequest::AuthType::HostCredentials);
        const auto response = run(client, request);
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_FALSE(response.getData().empty());
        EXPECT_FALSE(contains(response.getData(), "abc"));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPClientAuthTest, TokenProviderExceptionPropagatesWithoutCallingTheCallback) {
    LoopbackHttpServer server;
    HTTPClientOptions options;
    options.setTokenProvider([]() -> std::optional<std::string> { throw std::runtime_error("no keychain"); });
    HTTPClient client(true, options);
    auto request = makeRequest(Method::Get, server.baseUrl() + "/auth");
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);
    int calls = 0;
    request.setCallback([&calls](const HTTPResponse&) { ++calls; });
    EXPECT_THROW(client.queueRequest(request), std::runtime_error);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(server.requests().empty());
}

constexpr const char* kPlainHttpRefusal =
    "Refused to send credentials over plain HTTP to a host that is not loopback: use https, or set "
    "HTTPClientOptions::allowCredentialsOverPlainHttp";
constexpr const char* kNotHttpRefusal = "Refused to send credentials to a URL that is not http or https";

enum class CredentialOutcome {
    Sent,      // the server received the token
    Attempted, // not refused: the transfer was tried (and failed for its own reason)
    Refused,   // failed with the refusal before anything was sent
    NotHttp,   // failed with the refusal of a URL that is not http or https
};

std::string withPort(std::string url, const LoopbackHttpServer& server) {
    if (const auto at = url.find("{port}"); at != std::string::npos) {
        url.replace(at, 6, std::to_string(server.port()));
    }
    return url;
}

// Sends a GET asking for the host credentials (secret) to the URL, and checks
// that the outcome is the one expected.
void expectCredentialOutcome(HTTPClient& client, const LoopbackHttpServer& server, const std::string& url,
                             const std::string& secret, bool hasToken, CredentialOutcome outcome) {
    using Outcome = CredentialOutcome;
    const auto requestsBefore = server.requests().size();
    const auto connectionsBefore = server.connectionCount();
    auto request = makeRequest(Method::Get, url);
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);
    const auto response = run(client, request);
    EXPECT_EQ(response.getData().find(secret), std::string::npos) << response.getData();

    switch (outcome) {
    case Outcome::Sent:
        EXPECT_EQ(response.getCode(), 200) << response.getData();
        ASSERT_EQ(server.requests().size(), requestsBefore + 1);
        EXPECT_EQ(server.requests().back().header("Authorization"),
                  hasToken ? std::optional<std::string>("Bearer " + secret) : std::nullopt);
        break;
    case Outcome::Attempted:
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_NE(response.getData(), kPlainHttpRefusal);
        EXPECT_NE(response.getData(), kNotHttpRefusal);
        EXPECT_EQ(server.requests().size(), requestsBefore);
        break;
    case Outcome::Refused:
    case Outcome::NotHttp:
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_EQ(response.getData(), outcome == Outcome::Refused ? kPlainHttpRefusal : kNotHttpRefusal);
        EXPECT_EQ(server.requests().size(), requestsBefore);
        EXPECT_EQ(server.connectionCount(), connectionsBefore);
        break;
    }
}

TEST(HTTPClientAuthTest, CredentialsGoOnlyOverHttpsOrToALoopbackHost) {
    using Outcome = CredentialOutcome;
    struct Case {
        const char* name;
        std::string url; // "{port}" becomes the server's port
        bool allowPlainHttp;
        bool hasToken;
        Outcome outcome;
    };
    const std::string secret = "plain-Secret_41";
    const std::vector<Case> cases{
        {"http to 127.0.0.1", "http://127.0.0.1:{port}/a", false, true, Outcome::Sent},
        {"upper-case scheme", "HTTP://127.0.0.1:{port}/a", false, true, Outcome::Sent},
        {"localhost", "http://localhost:{port}/a", false, true, Outcome::Sent},
        {"localhost in mixed case", "http://LocalHost:{port}/a", false, true, Outcome::Sent},
        {"another address of 127.0.0.0/8", "http://127.0.0.2:{port}/a", false, true, Outcome::Attempted},
        {"IPv6 loopback", "http://[::1]:{port}/a", false, true, Outcome::Attempted},
        {"https to a plain server", "https://127.0.0.1:{port}/a", false, true, Outcome::Attempted},
        {"a host that is not loopback", "http://example.invalid/a", false, true, Outcome::Refused},
        {"loopback as the start of a name", "http://127.0.0.1.example.invalid/a", false, true, Outcome::Refused},
        {"localhost as the start of a name", "http://localhost.example.invalid/a", false, true, Outcome::Refused},
        {"loopback followed by letters", "http://127.0.0.1x/a", false, true, Outcome::Refused},
        {"loopback with a port followed by a name", "http://127.0.0.1:{port}.example.invalid/a", false, true,
         Outcome::Refused},
        {"loopback as userinfo", "http://127.0.0.1@example.invalid/a", false, true, Outcome::Refused},
        {"loopback with a port as userinfo", "http://127.0.0.1:{port}@example.invalid/a", false, true,
         Outcome::Refused},
        {"loopback in the fragment", "http://example.invalid#@127.0.0.1:{port}/", false, true, Outcome::Refused},
        {"loopback in a short spelling", "http://127.1:{port}/a", false, true, Outcome::Refused},
        {"a short spelling with plain http allowed", "http://127.1:{port}/a", true, true, Outcome::Sent},
        {"a short spelling without a token", "http://127.1:{port}/a", false, false, Outcome::Sent},
        {"another scheme", "ftp://127.0.0.1:{port}/a", false, true, Outcome::NotHttp},
        {"no scheme", "127.0.0.1:{port}/a", false, true, Outcome::NotHttp},
    };
    LoopbackHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPClientOptions options;
        options.setConnectTimeout(std::chrono::milliseconds(2'000));
        options.setAllowCredentialsOverPlainHttp(c.allowPlainHttp);
        if (c.hasToken) {
            options.setTokenProvider([&secret] { return std::optional<std::string>(secret); });
        }
        HTTPClient client(true, options);
        expectCredentialOutcome(client, server, withPort(c.url, server), secret, c.hasToken, c.outcome);
    }
}

// The client decides once per origin what it decides from a URL's scheme, host
// and port; each request must still be judged on its own whole URL, whatever
// went to the same origin before, and past the origins the client keeps.
TEST(HTTPClientAuthTest, EachRequestIsJudgedOnItsOwnUrlWhateverCameBefore) {
    using Outcome = CredentialOutcome;
    struct Case {
        const char* name;
        std::string url;
        Outcome outcome;
    };
    const std::vector<Case> cases{
        {"loopback", "http://127.0.0.1:{port}/a", Outcome::Sent},
        {"a backslash in the path", "http://127.0.0.1:{port}/a\\b", Outcome::NotHttp},
        {"a broken percent escape", "http://127.0.0.1:{port}/a%zz", Outcome::NotHttp},
        {"a second fragment", "http://127.0.0.1:{port}/a?b#c#d", Outcome::NotHttp},
        {"a query and a fragment", "http://127.0.0.1:{port}/b?q=1&r=/x?#f/g?", Outcome::Sent},
        {"no path", "http://127.0.0.1:{port}", Outcome::Sent},
        {"only a query", "http://127.0.0.1:{port}?q", Outcome::Sent},
        {"loopback with a port followed by a name", "http://127.0.0.1:{port}.example.invalid/a", Outcome::Refused},
        {"loopback as userinfo", "http://127.0.0.1:{port}@example.invalid/a", Outcome::Refused},
        {"an authority in the fragment of a URL without one", "http:#a://127.0.0.1:{port}/c", Outcome::Refused},
        {"localhost", "http://localhost:{port}/a", Outcome::Sent},
        {"a host that is not loopback", "http://example.invalid/a", Outcome::Refused},
        {"another scheme", "ftp://127.0.0.1:{port}/a", Outcome::NotHttp},
        {"upper-case scheme", "HTTP://127.0.0.1:{port}/a", Outcome::Sent},
        {"localhost in mixed case", "http://LocalHost:{port}/a", Outcome::Sent},
        {"loopback again, after the other origins", "http://127.0.0.1:{port}/again", Outcome::Sent},
    };
    const std::string secret = "plain-Secret_41";
    LoopbackHttpServer server;
    HTTPClientOptions options;
    options.setConnectTimeout(std::chrono::milliseconds(2'000));
    options.setTokenProvider([&secret] { return std::optional<std::string>(secret); });
    HTTPClient client(true, options);
    // Twice over: the second round meets every origin already decided.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
            expectCredentialOutcome(client, server, withPort(c.url, server), secret, true, c.outcome);
        }
    }
}

TEST(HTTPClientAuthTest, ALoopbackHostIsReachedDirectlyWhateverProxyTheEnvironmentNames) {
#ifdef _WIN32
    GTEST_SKIP() << "WinHTTP takes its proxy from the system's settings, not from the environment";
#else
    LoopbackHttpServer target;
    // Stands in for a proxy: it records what reaches it and answers 200.
    LoopbackHttpServer proxy;
    const ScopedEnvironment httpProxy("http_proxy", proxy.baseUrl());
    const ScopedEnvironment noProxy("no_proxy", "");
    const ScopedEnvironment upperNoProxy("NO_PROXY", "");

    HTTPClientOptions options;
    options.setTokenProvider([] { return std::optional<std::string>("direct-token"); });
    options.setAllowCredentialsOverPlainHttp(true);
    HTTPClient client(true, options);
    const auto send = [&client](const std::string& url) {
        auto request = makeRequest(Method::Get, url);
        request.setAuthType(HTTPRequest::AuthType::HostCredentials);
        return run(client, request);
    };

    // 127.1 is the same address in a spelling that is not taken for loopback,
    // so it goes the way the environment says: this shows that the proxy is in
    // force.
    EXPECT_EQ(send("http://127.1:" + std::to_string(target.port()) + "/via").getCode(), 200);
    ASSERT_EQ(proxy.requests().size(), 1U);
    EXPECT_TRUE(target.requests().empty());

    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(send("http://" + host + ":" + std::to_string(target.port()) + "/direct").getCode(), 200);
        ASSERT_FALSE(target.requests().empty());
        EXPECT_EQ(target.requests().back().header("Authorization"), "Bearer direct-token");
    }
    EXPECT_EQ(proxy.requests().size(), 1U);
    // The same handles then follow the environment again.
    EXPECT_EQ(send("http://127.1:" + std::to_string(target.port()) + "/via").getCode(), 200);
    EXPECT_EQ(proxy.requests().size(), 2U);
#endif
}

TEST_F(HTTPClientTest, RequestWithoutCallbackStillRuns) {
    client.queueRequest(makeRequest(Method::Delete, url("/nobody-listens")));
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].method, "DELETE");
}

TEST_F(HTTPClientTest, ConcurrentRequestsEachGetTheirOwnResponse) {
    server.setHandler(echoTarget);
    constexpr int threadCount = 8;
    constexpr int requestsPerThread = 50;
    std::atomic<int> mismatches{0};
    std::atomic<int> wrongCallbackCounts{0};
    std::vector<std::thread> threads;
    threads.reserve(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < requestsPerThread; ++i) {
                const std::string path = "/r/" + std::to_string(t) + "/" + std::to_string(i);
                auto request = makeRequest(i % 2 == 0 ? Method::Get : Method::Put, url(path));
                request.setData(i % 2 == 0 ? "" : path);
                int calls = 0;
                std::string body;
                request.setCallback([&](const HTTPResponse& response) {
                    ++calls;
                    body = response.getData();
                });
                client.queueRequest(request);
                if (calls != 1) {
                    ++wrongCallbackCounts;
                }
                if (body != path) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(wrongCallbackCounts.load(), 0);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(threadCount * requestsPerThread));
    // Connections are pooled: never more than one per thread.
    EXPECT_LE(server.connectionCount(), static_cast<std::size_t>(threadCount));
}

TEST_F(HTTPClientTest, WhenAllRequestsDeliversEachAndThenAllInOrder) {
    server.setHandler(echoTarget);
    std::vector<std::string> individually;
    std::vector<HTTPRequest> batch;
    const std::string refused = "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort()) + "/c";
    for (const auto& target : {url("/a"), url("/b"), refused, url("/d")}) {
        auto request = makeRequest(Method::Get, target);
        request.setCallback([&individually](const HTTPResponse& r) { individually.push_back(r.getData()); });
        batch.push_back(request);
    }
    int batchCalls = 0;
    std::vector<HTTPResponse> all;
    client.whenAllRequests(
        batch,
        [&](const std::vector<HTTPResponse>& responses) {
            ++batchCalls;
            all = responses;
        },
        HTTPRequest::ExecutionType::Parallel);
    EXPECT_EQ(batchCalls, 1);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(all[0].getData(), "/a");
    EXPECT_EQ(all[1].getData(), "/b");
    EXPECT_EQ(all[2].getCode(), 0);
    EXPECT_EQ(all[3].getData(), "/d");
    ASSERT_EQ(individually.size(), 4U);
    EXPECT_EQ(individually[3], "/d");

    client.whenAllRequests(
        {}, [&](const std::vector<HTTPResponse>& responses) { EXPECT_TRUE(responses.empty()); },
        HTTPRequest::ExecutionType::Sequential);
}

} // namespace
} // namespace Qelt
