// The HTTP client's proxy options, through a real forwarding proxy on
// loopback. Every request ends at one upstream server on 127.0.0.1 whatever
// host its URL names: with a proxy the client resolves no origin name, and a
// request that goes direct names a host that resolves to loopback without DNS.

#include "RunRequest.h"
#include "ScopedEnvironment.h"

#include <Qelt/HTTPClient.h>
#include <Qelt/RequestScope.h>
#include <TestSupport/LoopbackForwardingProxy.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/Platform.h>
#include <TestSupport/RowName.h>
#ifdef TESTSUPPORT_HAS_TLS
#include <TestSupport/TestCertificates.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Qelt {
namespace {

using TestSupport::LoopbackForwardingProxy;
using TestSupport::LoopbackHttpServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

ScriptedResponse served(const RecordedRequest& request) {
    return {201, "served " + request.target + " with " + request.body, {{"X-Served-By", "upstream"}}};
}

HTTPRequest put(const std::string& url) {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(HTTPRequest::Method::Put);
    request.setURL(url);
    request.setData(R"({"value":"dark"})");
    request.setHeader("Content-Type", "application/json");
    return request;
}

std::string firstLine(const std::string& section) {
    return section.substr(0, section.find("\r\n"));
}

// Refused: failed before any connection, for the way the URL writes its host.
enum class Route { ViaProxy, Direct, Refused };

struct Row {
    std::string name;
    // Sets the client's proxy options, given the proxy's URL.
    std::function<void(HTTPClientOptions&, const std::string& proxyUrl)> configure;
    // The origin's host; its port is the upstream server's.
    std::string host;
    Route expected = Route::ViaProxy;
    // The environment names the proxy (http_proxy), which only libcurl reads.
    bool environmentNamesProxy = false;
    // Why this case cannot run under Wine, when it cannot.
    const char* wineCannot = nullptr;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// A few of the rows of ProxyRulesTests.cpp, which has them all as a table
// with no server, carried through a real proxy and upstream server.
std::vector<Row> rows() {
    const auto named = [](std::vector<std::string> bypass) {
        return [bypass = std::move(bypass)](HTTPClientOptions& options, const std::string& proxyUrl) {
            options.setProxy(proxyUrl);
            options.setProxyBypass(bypass);
        };
    };
    // Neither libcurl nor WinHTTP under Wine asks DNS for 127.1: it is read
    // as the address 127.0.0.1, though the client does not take that
    // spelling for loopback. libcurl resolves *.localhost itself; Wine's
    // WinHTTP would ask the host's resolver, and so DNS.
    const char* noLocalhostNames = "Wine's WinHTTP resolves *.localhost through DNS, which the tests must not ask";
    return {
        {"an explicit proxy carries the request", named({}), "service.invalid"},
        {"a bypass entry sends its host direct", named({"other.invalid", "127.1"}), "127.1", Route::Direct},
        {"a bypass domain sends the hosts under it direct", named({".LocalHost"}), "svc.localhost", Route::Direct,
         false, noLocalhostNames},
        {"a loopback origin goes direct with a proxy set", named({}), "127.0.0.1", Route::Direct},
        {"an empty proxy ignores the environment's",
         [](HTTPClientOptions& options, const std::string&) { options.setProxy(""); }, "127.1", Route::Direct, true},
        // libcurl would decode the host and WinHTTP would not: neither reading
        // can be compared with the bypass list for both.
        {"a percent-encoded host is refused", named({"bypass.localhost"}), "bypass%2elocalhost", Route::Refused},
        {"a loopback address mapped into IPv6 goes direct", named({}), "[::ffff:127.0.0.1]", Route::Direct, false,
         "Wine's WinHTTP does not resolve [::ffff:127.0.0.1]"},
    };
}

class ProxyRouteTest : public ::testing::TestWithParam<Row> {};

TEST_P(ProxyRouteTest, GoesTheWayTheOptionsSayWithTheAnswerIntact) {
    const Row& row = GetParam();
    if (row.wineCannot != nullptr && TestSupport::runningUnderWine()) {
        GTEST_SKIP() << row.wineCannot;
    }
    LoopbackHttpServer upstream(served);
    const LoopbackForwardingProxy proxy(upstream.port());
#ifdef _WIN32
    if (row.environmentNamesProxy) {
        GTEST_SKIP() << "WinHTTP reads no proxy from the environment, and the system's settings are not the tests' "
                        "to change";
    }
#else
    const ScopedEnvironment httpProxy("http_proxy", row.environmentNamesProxy ? proxy.url() : "");
    const ScopedEnvironment noProxy("no_proxy", "");
    const ScopedEnvironment upperNoProxy("NO_PROXY", "");
#endif

    HTTPClientOptions options;
    options.setTotalTimeout(std::chrono::seconds(10));
    row.configure(options, proxy.url());
    HTTPClient client(true, options);
    const std::string origin = row.host + ":" + std::to_string(upstream.port());
    const HTTPResponse response = runRequest(client, put("http://" + origin + "/v1/pref?x=1"));

    if (row.expected == Route::Refused) {
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_EQ(response.getData().rfind("Invalid request: the URL's host ", 0), 0U) << response.getData();
        EXPECT_EQ(proxy.connectionCount(), 0U);
        EXPECT_EQ(upstream.connectionCount(), 0U);
        return;
    }
    EXPECT_EQ(response.getCode(), 201) << response.getData();
    EXPECT_EQ(response.getData(), R"(served /v1/pref?x=1 with {"value":"dark"})");
    EXPECT_EQ(response.getHeader("X-Served-By"), "upstream");
    ASSERT_EQ(upstream.requests().size(), 1U);
    EXPECT_EQ(upstream.requests().front().target, "/v1/pref?x=1");
    if (row.expected == Route::ViaProxy) {
        ASSERT_EQ(proxy.requests().size(), 1U);
        EXPECT_EQ(firstLine(proxy.requests().front()), "PUT http://" + origin + "/v1/pref?x=1 HTTP/1.1");
        EXPECT_EQ(upstream.requests().front().header("Host"), origin);
    } else {
        // (libcurl writes 127.1 as 127.0.0.1 in the Host header.)
        EXPECT_EQ(proxy.connectionCount(), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProxyRouteTest, ::testing::ValuesIn(rows()), TestSupport::rowName<Row>);

TEST(ProxyTest, AProxyThatRefusesTheConnectionIsATransportFailureNamingIt) {
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort());
    HTTPClientOptions options;
    options.setProxy(proxyUrl + "/");
    options.setTokenProvider([] { return std::optional<std::string>("proxy-test-secret"); });
    HTTPClient client(true, options);
    HTTPRequest request = put("https://service.invalid/v1/pref");
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);

    const HTTPResponse response = runRequest(client, request);

    EXPECT_EQ(response.getCode(), 0);
    EXPECT_NE(response.getData().find("through the proxy " + proxyUrl), std::string::npos) << response.getData();
    EXPECT_NE(response.getData().find("onnect"), std::string::npos) << response.getData();
    EXPECT_EQ(response.getData().find("proxy-test-secret"), std::string::npos) << response.getData();
}

struct InvalidCase {
    std::string name;
    std::optional<std::string> proxy;
    std::vector<std::string> bypass;
    std::string words;
};

TEST(ProxyTest, InvalidOptionsAreRefusedWithoutRepeatingThem) {
    const std::string shape = "HTTPClientOptions::proxy must be an http:// URL";
    const std::string entry = "HTTPClientOptions::proxyBypass entry 2 is not";
    const std::vector<InvalidCase> cases{
        {"not a URL", "proxy.example:3128", {}, shape},
        {"https proxy", "https://proxy.example:3128", {}, shape},
        {"SOCKS proxy", "socks5://proxy.example:1080", {}, shape},
        {"credentials", "http://alice:s3cret@proxy.example:3128", {}, "must not hold user information"},
        {"empty credentials", "http://@proxy.example:3128", {}, "must not hold user information"},
        {"path", "http://proxy.example:3128/s3cret", {}, "no path"},
        {"query", "http://proxy.example:3128/?s3cret", {}, "no path"},
        {"fragment", "http://proxy.example:3128#s3cret", {}, "no path"},
        {"no host", "http://:3128", {}, "host"},
        {"percent-encoded host", "http://s3cr%65t.example:3128", {}, "host"},
        {"port 0", "http://proxy.example:0", {}, "port"},
        {"port too large", "http://proxy.example:65536", {}, "port"},
        {"empty port", "http://proxy.example:", {}, "port"},
        {"bypass without a proxy", std::nullopt, {"example.com"}, "needs a proxy URL"},
        {"bypass with no proxy", "", {"example.com"}, "needs a proxy URL"},
        {"empty bypass entry", "http://proxy.example:3128", {"ok.example", ""}, entry},
        {"wildcard", "http://proxy.example:3128", {"ok.example", "*"}, entry},
        {"wildcard domain", "http://proxy.example:3128", {"ok.example", "*.s3cret.example"}, entry},
        {"local names", "http://proxy.example:3128", {"ok.example", "<local>"}, entry},
        {"address range", "http://proxy.example:3128", {"ok.example", "10.0.0.0/8"}, entry},
        {"port", "http://proxy.example:3128", {"ok.example", "s3cret.example:80"}, entry},
        {"two entries in one", "http://proxy.example:3128", {"ok.example", "a.example,s3cret.example"}, entry},
        {"separator", "http://proxy.example:3128", {"ok.example", "a.example;s3cret.example"}, entry},
        {"control character", "http://proxy.example:3128", {"ok.example", "s3cret\n.example"}, entry},
        {"empty label", "http://proxy.example:3128", {"ok.example", "s3cret..example"}, entry},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPClientOptions options;
        options.setProxy(c.proxy);
        options.setProxyBypass(c.bypass);
        try {
            const HTTPClient client(true, options);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.words), std::string::npos) << message;
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
            EXPECT_EQ(message.find("alice"), std::string::npos) << message;
        }
    }

    // What the options do accept builds a client (which touches no network).
    for (const std::string proxy :
         {"http://proxy.example:3128", "HTTP://Proxy.Example", "http://10.1.2.3:8080/", "http://[fd00::1]:3128", ""}) {
        SCOPED_TRACE(proxy);
        HTTPClientOptions options;
        options.setProxy(proxy);
        if (!proxy.empty()) {
            options.setProxyBypass({"example.com", ".Example.org", "10.1.2.3", "fd00::2", "[fd00::3]", "127.1"});
        }
        EXPECT_NO_THROW(HTTPClient(true, options));
    }
}

TEST(ProxyTest, HttpsTunnelsThroughTheProxyAndIsVerifiedAgainstTheOrigin) {
#ifndef TESTSUPPORT_HAS_TLS
    GTEST_SKIP() << "the tests' TLS server needs OpenSSL, which this build does not have";
#else
    const TestSupport::TestCertificateAuthority ca("Proxy Test CA");
    const std::filesystem::path bundle =
        std::filesystem::temp_directory_path() / ("qelt-proxy-test-" + std::to_string(std::random_device()()) + ".pem");
    std::ofstream(bundle, std::ios::binary) << ca.certificatePem();
    struct Remove {
        explicit Remove(std::filesystem::path removed) : path(std::move(removed)) {}
        Remove(const Remove&) = delete;
        Remove& operator=(const Remove&) = delete;
        Remove(Remove&&) = delete;
        Remove& operator=(Remove&&) = delete;
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        std::filesystem::path path;
    } const removeBundle{bundle};

    const std::string traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    const auto call = [&](const LoopbackHttpServer& origin) {
        const LoopbackForwardingProxy proxy(origin.port());
        HTTPClientOptions options;
        options.setProxy(proxy.url());
        options.setCaBundlePath(bundle.string());
        options.setTokenProvider([] { return std::optional<std::string>("tunnel-secret"); });
        HTTPClient client(true, options);
        HTTPRequest request = put("https://service.invalid:" + std::to_string(origin.port()) + "/v1/pref");
        request.setAuthType(HTTPRequest::AuthType::HostCredentials);
        RequestScope scope;
        EXPECT_TRUE(scope.addHeader("traceparent", traceparent));
        HTTPResponse response = runRequest(client, request);
        EXPECT_EQ(proxy.requests().size(), 1U);
        for (const std::string& section : proxy.requests()) {
            EXPECT_EQ(firstLine(section), "CONNECT service.invalid:" + std::to_string(origin.port()) + " HTTP/1.1");
            EXPECT_EQ(section.find("tunnel-secret"), std::string::npos);
            EXPECT_EQ(section.find("traceparent"), std::string::npos) << "trace context is for the origin alone";
        }
        return response;
    };

    // A certificate for the origin's name passes, and only the origin reads the token.
    const LoopbackHttpServer origin(ca.issueServerIdentity({"DNS:service.invalid"}), served);
    const HTTPResponse response = call(origin);
    EXPECT_EQ(response.getCode(), 201) << response.getData();
    EXPECT_EQ(response.getData(), R"(served /v1/pref with {"value":"dark"})");
    ASSERT_EQ(origin.requests().size(), 1U);
    EXPECT_EQ(origin.requests().front().header("Authorization"), "Bearer tunnel-secret");
    EXPECT_EQ(origin.requests().front().header("traceparent"), traceparent);

    // One for the address the tunnel really ends at does not: TLS is checked
    // against the origin the URL names.
    const LoopbackHttpServer elsewhere(ca.issueServerIdentity({"IP:127.0.0.1", "DNS:localhost"}), served);
    const HTTPResponse refused = call(elsewhere);
    EXPECT_EQ(refused.getCode(), 0);
    EXPECT_TRUE(elsewhere.requests().empty());
#endif
}

} // namespace
} // namespace Qelt
