// The HTTP client's request log and its per-request hook, against real
// servers on loopback.
#include "DefaultUserAgent.h"
#include "LogCapture.h"
#include "RunRequest.h"
#include "ScopedEnvironment.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;
using Method = HTTPRequest::Method;
using SdkTests::LogCapture;
using TestSupport::LoopbackHttpServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

constexpr const char* secretToken = "tok-3f9a-secret";
constexpr const char* secretPassword = "pw-77c1-secret";
constexpr const char* secretBody = "body-5e2d-secret";
constexpr const char* secretAnswer = "answer-a41b-secret";
constexpr const char* secretCookie = "cookie-90fe-secret";
constexpr const char* secretQuery = "query-c3d8-secret";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A client's log entries, the request's and any other.
std::vector<LogCapture::Entry> logOf(const HTTPClientOptions& options, const HTTPRequest& request) {
    const LogCapture capture;
    HTTPClient client(true, options);
    runRequest(client, request);
    return capture.entries();
}

HTTPRequest namedRequest(Method method, const std::string& url, const std::string& name = "test.op") {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(method);
    request.setURL(url);
    request.reqInfo(nullptr, name, false);
    return request;
}

// The server answers with secrets of its own in a header and the body.
class RequestDiagnosticsTest : public ::testing::Test {
protected:
    RequestDiagnosticsTest() {
        server.setHandler([](const RecordedRequest&) {
            return ScriptedResponse{200,
                                    secretAnswer,
                                    {{"Content-Type", "application/json"},
                                     {"Set-Cookie", std::string("session=") + secretCookie},
                                     {"X-Trace", secretCookie}},
                                    {},
                                    false};
        });
    }

    // http://user:password@127.0.0.1:port<path>
    std::string urlWithUserinfo(const std::string& path) const {
        return "http://reader:" + std::string(secretPassword) + "@127.0.0.1:" + std::to_string(server.port()) + path;
    }

    static HTTPClientOptions withToken(std::optional<RequestLogging> logging) {
        HTTPClientOptions options;
        options.setRequestLogging(logging);
        options.setTokenProvider([] { return std::optional<std::string>(secretToken); });
        return options;
    }

    LoopbackHttpServer server;
};

TEST_F(RequestDiagnosticsTest, OneEntryPerRequestWithItsFieldsAndNoSecretAtAnySetting) {
    struct Case {
        const char* name;
        RequestLogging logging;
        Method method;
        const char* verb;
    };
    const std::vector<Case> cases{
        {"requests, PUT", RequestLogging::Requests, Method::Put, "PUT"},
        {"requests, GET", RequestLogging::Requests, Method::Get, "GET"},
        {"headers, PUT", RequestLogging::Headers, Method::Put, "PUT"},
        {"headers, DELETE", RequestLogging::Headers, Method::Delete, "DELETE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = namedRequest(c.method, urlWithUserinfo("/v1/pref/u-17/theme?sig=") + secretQuery, "test.put");
        request.setAuthType(HTTPRequest::AuthType::HostCredentials);
        request.setHeader("Content-Type", "application/json");
        request.setHeader("X-Api-Key", secretToken);
        request.setHeader("Cookie", std::string("c=") + secretCookie);
        if (c.method == Method::Put) {
            request.setData(std::string(R"({"value":")") + secretBody + "\"}");
        }
        const auto entries = logOf(withToken(c.logging), request);
        ASSERT_EQ(entries.size(), 1U);
        const std::string& text = entries.front().text;
        EXPECT_EQ(entries.front().type, AppLogInforTypes::Info);
        for (const char* secret : {secretToken, secretPassword, secretBody, secretAnswer, secretCookie, secretQuery}) {
            EXPECT_FALSE(contains(text, secret)) << secret << " in: " << text;
        }
        EXPECT_FALSE(contains(text, "reader")) << text;
        EXPECT_TRUE(contains(text, "name=test.put ")) << text;
        EXPECT_TRUE(contains(text, std::string(" method=") + c.verb + " ")) << text;
        EXPECT_TRUE(
            contains(text, " url=http://127.0.0.1:" + std::to_string(server.port()) + "/v1/pref/u-17/theme?REDACTED "))
            << text;
        EXPECT_TRUE(contains(text, " status=200 attempts=1 ")) << text;
        EXPECT_TRUE(contains(text, " time_ms=")) << text;
        EXPECT_FALSE(contains(text, " sent=0")) << text;
        EXPECT_FALSE(contains(text, " received=0")) << text;
        if (c.logging == RequestLogging::Headers) {
            EXPECT_TRUE(contains(text, "Authorization: REDACTED")) << text;
            EXPECT_TRUE(contains(text, "X-Api-Key: REDACTED")) << text;
            EXPECT_TRUE(contains(text, "Cookie: REDACTED")) << text;
            EXPECT_TRUE(contains(text, "Content-Type: application/json")) << text;
            EXPECT_TRUE(contains(text, "User-Agent: " + expectedDefaultUserAgent())) << text;
            EXPECT_TRUE(contains(text, "Set-Cookie: REDACTED")) << text;
            EXPECT_TRUE(contains(text, "X-Trace: REDACTED")) << text;
        } else {
            EXPECT_FALSE(contains(text, "headers=")) << text;
        }
    }
    // The token did go out: the log leaves it out, the request does not.
    EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + secretToken);
    EXPECT_EQ(server.requests().back().header("User-Agent"), expectedDefaultUserAgent());
}

// The application's own names are written as they are; credentials and
// cookies stay redacted even when it lists them.
TEST_F(RequestDiagnosticsTest, TheApplicationsAllowListShowsItsHeadersButNeverCredentials) {
    HTTPClientOptions options = withToken(RequestLogging::Headers);
    options.setLogAllowedHeaders(
        {"x-trace", "X-Api-Key", "Authorization", "set-cookie", "Cookie", "Proxy-Authorization"});
    auto request = namedRequest(Method::Get, server.baseUrl() + "/x");
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);
    request.setHeader("X-Api-Key", "listed-key");
    request.setHeader("Cookie", std::string("c=") + secretCookie);
    request.setHeader("Proxy-Authorization", std::string("Basic ") + secretPassword);
    const auto entries = logOf(options, request);
    ASSERT_EQ(entries.size(), 1U);
    const std::string& text = entries.front().text;
    EXPECT_TRUE(contains(text, "X-Api-Key: listed-key")) << text;
    EXPECT_TRUE(contains(text, std::string("X-Trace: ") + secretCookie)) << text;
    for (const char* redacted :
         {"Authorization: REDACTED", "Cookie: REDACTED", "Set-Cookie: REDACTED", "Proxy-Authorization: REDACTED"}) {
        EXPECT_TRUE(contains(text, redacted)) << redacted << " in: " << text;
    }
    EXPECT_FALSE(contains(text, secretToken)) << text;
    EXPECT_FALSE(contains(text, secretPassword)) << text;

    HTTPClientOptions refused;
    refused.setLogAllowedHeaders({"X-Fine", "not a name"});
    try {
        const HTTPClient client(true, refused);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(contains(e.what(), "logAllowedHeaders entry 2")) << e.what();
    }
}

TEST_F(RequestDiagnosticsTest, FailuresAreLoggedWithTheirWordsAndRefusalsWithoutAttempts) {
    const std::string unused = "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort()) + "/gone";
    auto failed = namedRequest(Method::Get, unused);
    failed.setAuthType(HTTPRequest::AuthType::HostCredentials);
    auto entries = logOf(withToken(RequestLogging::Requests), failed);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(contains(entries.front().text, " status=0 failure=connect error=\"")) << entries.front().text;
    EXPECT_TRUE(contains(entries.front().text, " attempts=1 ")) << entries.front().text;
    EXPECT_FALSE(contains(entries.front().text, secretToken));

    // Credentials over plain http to another host are refused before anything is sent.
    auto refused = namedRequest(Method::Get, "http://example.invalid/x");
    refused.setAuthType(HTTPRequest::AuthType::HostCredentials);
    entries = logOf(withToken(RequestLogging::Headers), refused);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(contains(entries.front().text, " status=0 failure=other ")) << entries.front().text;
    EXPECT_TRUE(contains(entries.front().text, " attempts=0 ")) << entries.front().text;
    EXPECT_TRUE(contains(entries.front().text, " sent=0 received=0")) << entries.front().text;
    EXPECT_FALSE(contains(entries.front().text, secretToken));
}

TEST_F(RequestDiagnosticsTest, OptionWinsOverTheEnvironmentOnlyWhenSet) {
#ifdef _WIN32
    GTEST_SKIP() << "ScopedEnvironment sets POSIX environment variables";
#else
    const auto request = namedRequest(Method::Get, server.baseUrl() + "/x");
    const auto headersLogged = [](const std::vector<LogCapture::Entry>& entries) {
        return entries.size() == 1 && contains(entries.front().text, "request_headers=");
    };
    EXPECT_TRUE(logOf({}, request).empty());
    {
        const ScopedEnvironment variable("QELT_HTTP_LOG", "Headers");
        EXPECT_TRUE(headersLogged(logOf({}, request)));
        EXPECT_TRUE(logOf(withToken(RequestLogging::Off), request).empty());
        const auto entries = logOf(withToken(RequestLogging::Requests), request);
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_FALSE(contains(entries.front().text, "request_headers="));
    }
    {
        const ScopedEnvironment variable("QELT_HTTP_LOG", "requests");
        const auto entries = logOf({}, request);
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_TRUE(contains(entries.front().text, "HTTP request name=test.op "));
    }
    {
        const ScopedEnvironment variable("QELT_HTTP_LOG", "verbose-please");
        const auto entries = logOf({}, request);
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries.front().type, AppLogInforTypes::Warning);
        EXPECT_FALSE(contains(entries.front().text, "verbose-please"));
    }
#endif
}

// Records what the hook gets, and on which thread.
struct Recorder {
    std::mutex mutex;
    std::vector<RequestRecord> records;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;

    HTTPClientOptions::RequestObserver observer() {
        return [this](const RequestRecord& record) {
            const std::lock_guard lock(mutex);
            records.push_back(record);
            names.emplace_back(record.name());
            threads.push_back(std::this_thread::get_id());
        };
    }
};

// A transport's words about a failure may quote a URL with its password: a
// proxy from the environment, or the request's own. Neither the response
// (which becomes the application's "Code: 0 Message: ...") nor the log may
// hold it, at any setting.
TEST_F(RequestDiagnosticsTest, FailuresNeverShowUserInformation) {
    struct Case {
        const char* name;
        std::string url;
        std::string proxyVariable; // http_proxy; empty: none
    };
    const std::string password(secretPassword);
    const std::string unused = std::to_string(TestSupport::unusedLoopbackPort());
    std::vector<Case> cases{
        {"request URL, nothing listening", "http://reader:" + password + "@127.0.0.1:" + unused + "/k", ""},
        {"request URL, malformed host", "http://reader:" + password + "@[bad/k", ""},
    };
#ifndef _WIN32
    // libcurl reads the proxy variables (WinHTTP takes the system's settings);
    // each of these fails before any name is resolved.
    const std::string elsewhere = "http://service.invalid/k";
    cases.push_back({"proxy of another scheme", elsewhere, "ftp://reader:" + password + "@proxy.invalid:21"});
    cases.push_back({"proxy of an unknown scheme", elsewhere, "socks9://reader:" + password + "@proxy.invalid"});
    cases.push_back({"malformed proxy", elsewhere, "http://reader:" + password + "@[bad"});
    cases.push_back({"malformed proxy without a scheme", elsewhere, "reader:" + password + "@[bad"});
#endif
    for (const Case& c : cases) {
        for (const RequestLogging logging : {RequestLogging::Off, RequestLogging::Requests, RequestLogging::Headers}) {
            SCOPED_TRACE(std::string(c.name) + ", logging " + std::to_string(static_cast<int>(logging)));
#ifndef _WIN32
            std::optional<ScopedEnvironment> proxy;
            if (!c.proxyVariable.empty()) {
                proxy.emplace("http_proxy", c.proxyVariable);
            }
#endif
            HTTPClientOptions options;
            options.setRequestLogging(logging);
            const LogCapture capture;
            HTTPClient client(true, options);
            const HTTPResponse response = runRequest(client, namedRequest(Method::Get, c.url));
            EXPECT_EQ(response.getCode(), 0);
            EXPECT_FALSE(response.getData().empty());
            EXPECT_FALSE(contains(response.getData(), secretPassword)) << response.getData();
            for (const auto& entry : capture.entries()) {
                EXPECT_FALSE(contains(entry.text, secretPassword)) << entry.text;
            }
        }
    }
}

TEST_F(RequestDiagnosticsTest, HookGetsOneRecordPerRequestOnTheCallingThreadBeforeTheCallback) {
    Recorder recorder;
    HTTPClientOptions options;
    options.setOnRequestFinished(recorder.observer());
    const LogCapture capture;
    HTTPClient client(true, options);

    auto put = namedRequest(Method::Put, server.baseUrl() + "/a", "test.write");
    const std::string body(1000, 'b');
    put.setData(body);
    bool recordFirst = false;
    put.setCallback([&](const HTTPResponse&) { recordFirst = recorder.records.size() == 1; });
    client.queueRequest(put);
    EXPECT_TRUE(recordFirst);
    runRequest(client, namedRequest(Method::Get, server.baseUrl() + "/b", "test.read"));

    ASSERT_EQ(recorder.records.size(), 2U);
    EXPECT_EQ(recorder.names, (std::vector<std::string>{"test.write", "test.read"}));
    EXPECT_EQ(recorder.threads.front(), std::this_thread::get_id());
    const RequestRecord& first = recorder.records.front();
    EXPECT_EQ(first.name(), "test.write") << "a record kept after the hook returned holds its name";
    EXPECT_EQ(first.method(), Method::Put);
    EXPECT_EQ(first.status(), 200);
    EXPECT_EQ(first.failure(), RequestFailure::None);
    EXPECT_EQ(first.attempts(), 1);
    EXPECT_GT(first.bytesSent(), body.size());
    EXPECT_GT(first.bytesReceived(), std::string(secretAnswer).size());
    EXPECT_GT(first.connectTime().count(), 0) << "a new connection";
    EXPECT_GE(first.totalTime(), first.connectTime());
    const RequestRecord& second = recorder.records.back();
    EXPECT_EQ(second.connectTime().count(), 0) << "the kept-alive connection";
    EXPECT_LT(second.bytesSent(), body.size());
    // The hook alone writes nothing to the log.
    EXPECT_TRUE(capture.entries().empty());
}

TEST_F(RequestDiagnosticsTest, HookTellsFailureKindsAndCountsAttempts) {
    struct Case {
        const char* name;
        std::string url;
        std::uint32_t timeoutMs;
        std::int32_t status;
        RequestFailure failure;
        int attempts;
    };
    int calls = 0;
    server.setHandler([&calls](const RecordedRequest& request) {
        if (request.target == "/slow") {
            return ScriptedResponse{200, "late", {}, 2s, false};
        }
        // One passing fault, then an answer.
        return ScriptedResponse{++calls % 2 == 1 ? 503 : 204, "", {}, {}, false};
    });
    const std::string unused = "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort()) + "/";
    const std::vector<Case> cases{
        {"retried once", server.baseUrl() + "/flaky", 0, 204, RequestFailure::None, 2},
        {"nothing listening", unused, 0, 0, RequestFailure::Connect, 3},
        {"timed out", server.baseUrl() + "/slow", 300, 0, RequestFailure::Timeout, 1},
        {"refused before sending", "http://example.invalid/a b", 0, 0, RequestFailure::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        HTTPClientOptions options;
        options.setRetry(RetryPolicy()
                             .setMaxAttempts(c.failure == RequestFailure::Timeout ? 1 : 3)
                             .setInitialBackoff(1ms)
                             .setMaxBackoff(5ms));
        options.setOnRequestFinished(recorder.observer());
        HTTPClient client(true, options);
        auto request = namedRequest(Method::Get, c.url);
        request.timeoutMs = c.timeoutMs;
        const HTTPResponse response = runRequest(client, request);
        ASSERT_EQ(recorder.records.size(), 1U);
        const RequestRecord& record = recorder.records.front();
        EXPECT_EQ(record.status(), c.status);
        EXPECT_EQ(response.getCode(), c.status);
        EXPECT_EQ(record.failure(), c.failure);
        EXPECT_EQ(record.attempts(), c.attempts);
        EXPECT_EQ(recorder.names.front(), "test.op");
        if (c.attempts == 0) {
            EXPECT_EQ(record.bytesSent(), 0U);
            EXPECT_EQ(record.bytesReceived(), 0U);
        }
    }
}

TEST_F(RequestDiagnosticsTest, WhatTheHookThrowsIsDroppedAndTheCallbackStillRuns) {
    HTTPClientOptions options;
    options.setOnRequestFinished([](const RequestRecord&) { throw std::runtime_error("metrics backend down"); });
    HTTPClient client(true, options);
    EXPECT_EQ(runRequest(client, namedRequest(Method::Get, server.baseUrl() + "/x")).getCode(), 200);
}

TEST(RequestLoggingOption, RefusesAValueOutsideTheList) {
    HTTPClientOptions options;
    options.setRequestLogging(static_cast<RequestLogging>(7));
    EXPECT_THROW(HTTPClient(true, options), std::invalid_argument);
}

} // namespace
} // namespace Qelt
