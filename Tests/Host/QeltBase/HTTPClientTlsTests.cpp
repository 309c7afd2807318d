/*
 * Runs an HTTP client against a loopback TLS server and checks certificate verification,
 * connection reuse, token handling and protocol negotiation. The fixture creates two certificate
 * authorities, and the tests write their certificates to temporary bundle files whose paths reach
 * the client through its options. Requests go through one helper that asks for host credentials,
 * so a bearer token is at stake in each exchange. The tests then compare the client's response
 * with what the server recorded, which shows both what the caller saw and what crossed the
 * connection.
 */
#include "RunRequest.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/TestCertificates.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace Qelt {
namespace {

using TestSupport::LoopbackHttpServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;
using TestSupport::TestCertificateAuthority;

constexpr const char* secretToken = "tls-secret-token-7f3a";

// A CA bundle in the temporary directory, removed when the test ends.
class BundleFile {
public:
    explicit BundleFile(const std::string& pem) {
        std::random_device random;
        // Two random draws in the name keep test processes that run in parallel from overwriting
        // or deleting each other's bundle.
        m_path = std::filesystem::temp_directory_path() /
                 ("qelt-tls-test-" + std::to_string(random()) + "-" + std::to_string(random()) + ".pem");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the PEM text is on disk before a client can open the path. Binary mode keeps the line
        // endings as given.
        std::ofstream(m_path, std::ios::binary) << pem;
    }
    ~BundleFile() {
        // The error_code overload reports a failed removal here instead of throwing, which inside
        // a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    // The destructor deletes the file, so a second owner of the same path would remove it while
    // the first still needs it.
    BundleFile(const BundleFile&) = delete;
    BundleFile& operator=(const BundleFile&) = delete;
    BundleFile(BundleFile&&) = delete;
    BundleFile& operator=(BundleFile&&) = delete;

    std::string path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

ScriptedResponse echoTarget(const RecordedRequest& request) {
    // The body repeats the target, so "/a" yields "served /a" and a caller can tell which request
    // was answered. The last field is true for "/close" alone.
    return {200, "served " + request.target, {}, {}, request.target == "/close"};
}

HTTPClientOptions optionsWithToken(std::string caBundlePath) {
    HTTPClientOptions options;
    options.setCaBundlePath(std::move(caBundlePath));
    // Both limits bound a stalled handshake or reply, so it shows up as a failed test and not as a
    // hang.
    options.setConnectTimeout(std::chrono::milliseconds(2'000));
    options.setTotalTimeout(std::chrono::milliseconds(5'000));
    options.setTokenProvider([] { return std::optional<std::string>(secretToken); });
    return options;
}

// Runs an authenticated GET and checks that its callback was called exactly once.
HTTPResponse get(HTTPClient& client, const std::string& url) {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(HTTPRequest::Method::Get);
    request.setURL(url);
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);
    return runRequest(client, std::move(request));
}

class HTTPClientTlsTest : public ::testing::Test {
protected:
    TestCertificateAuthority trustedCa{"Loopback Test CA"};
    TestCertificateAuthority unrelatedCa{"Unrelated Test CA"};
    // Must stay declared after trustedCa, because members are initialised in declaration order and
    // this one is issued by it. The IP entry matters because the tests connect to the numeric
    // address.
    LoopbackHttpServer::TlsIdentity loopbackIdentity = trustedCa.issueServerIdentity({"DNS:localhost", "IP:127.0.0.1"});
};

TEST_F(HTTPClientTlsTest, TrustedServerAnswersOverReusedConnections) {
    struct Case {
        const char* name;
        std::string bundle;
    };
    const std::vector<Case> cases{
        {"the test CA alone", trustedCa.certificatePem()},
        {"a bundle in which the test CA is not the first", unrelatedCa.certificatePem() + trustedCa.certificatePem()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleFile bundle(c.bundle);
        LoopbackHttpServer server(loopbackIdentity, echoTarget);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. It pins the URL to the address that the certificate names.
        ASSERT_EQ(server.baseUrl().rfind("https://127.0.0.1:", 0), 0U);
        HTTPClient client(true, optionsWithToken(bundle.path()));

        // After "/close" the server ends the TLS session; the next request
        // must open a new connection rather than fail on the old one.
        const std::vector<std::string> targets{"/a", "/b", "/close", "/c"};
        for (const auto& target : targets) {
            const auto response = get(client, server.baseUrl() + target);
            EXPECT_EQ(response.getCode(), 200) << response.getData();
            EXPECT_TRUE(response.isSuccessful());
            EXPECT_EQ(response.getData(), "served " + target);
        }

        const auto recorded = server.requests();
        ASSERT_EQ(recorded.size(), targets.size());
        // The first three targets share connection 1, "/close" included, since the session ends
        // only after its reply. "/c" then arrives on connection 2, giving two connections for four
        // requests.
        EXPECT_EQ(recorded[0].connectionId, 1U);
        EXPECT_EQ(recorded[1].connectionId, 1U);
        EXPECT_EQ(recorded[2].connectionId, 1U);
        EXPECT_EQ(recorded[3].connectionId, 2U);
        EXPECT_EQ(server.connectionCount(), 2U);
        // Covers the request on the second connection too: reconnecting must not drop the token.
        for (const auto& request : recorded) {
            EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + secretToken);
        }
    }
}

TEST_F(HTTPClientTlsTest, UnverifiedServerGetsNoRequestAndNoToken) {
    // Both bundles live outside the loop because the cases hold only their paths; the files must
    // exist until the last client has run.
    const BundleFile trustedBundle(trustedCa.certificatePem());
    const BundleFile unrelatedBundle(unrelatedCa.certificatePem());
    struct Case {
        const char* name;
        std::vector<std::string> serverNames;
        std::string caBundlePath;
        std::string expectedFragment;
    };
    const std::vector<Case> cases{
        {"signed by a CA the bundle does not hold",
         {"DNS:localhost", "IP:127.0.0.1"},
         unrelatedBundle.path(),
         "certificate problem"},
        {"signed by a CA the system does not trust", {"DNS:localhost", "IP:127.0.0.1"}, "", "certificate problem"},
        // The CA is accepted here; only the name check can refuse.
        {"trusted CA but a certificate for another name", {"DNS:example.invalid"}, trustedBundle.path(), "host name"},
        {"trusted CA but the address only as a DNS name", {"DNS:127.0.0.1"}, trustedBundle.path(), "host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(trustedCa.issueServerIdentity(c.serverNames), echoTarget);
        HTTPClient client(true, optionsWithToken(c.caBundlePath));

        const auto response = get(client, server.baseUrl() + "/private");
        // Code 0 stands for no HTTP status at all: the connection was refused before any reply.
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_FALSE(response.isSuccessful());
        // The fragment tells the two refusals apart, so a name case cannot pass because of a chain
        // error, or the reverse.
        EXPECT_NE(response.getData().find(c.expectedFragment), std::string::npos) << response.getData();
        // The error text may end up in logs, so it must not carry the token.
        EXPECT_EQ(response.getData().find(secretToken), std::string::npos) << response.getData();
        EXPECT_TRUE(server.requests().empty());
    }
}

// HTTP/1.1 alone unless HTTP/2 is allowed: what the client offers in the
// handshake, against a server that speaks HTTP/1.1 and picks it.
TEST_F(HTTPClientTlsTest, OffersHttp2OnlyWhenAllowed) {
    const BundleFile bundle(trustedCa.certificatePem());
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "HTTP/2 allowed" : "the default");
        const LoopbackHttpServer server(loopbackIdentity, echoTarget);
        HTTPClientOptions options = optionsWithToken(bundle.path());
        options.setAllowHttp2(allowed);
        HTTPClient client(true, options);
        // Success is expected in both rounds, since offering h2 must not stop the client from
        // accepting HTTP/1.1.
        EXPECT_EQ(get(client, server.baseUrl() + "/version").getCode(), 200);
        // One request means one handshake and one recorded offer. The assertion also stops the
        // test before front() could be called on an empty list.
        ASSERT_EQ(server.offeredProtocols().size(), 1U);
        EXPECT_EQ(server.offeredProtocols().front(), allowed ? "h2,http/1.1" : "http/1.1");
    }
}

} // namespace
} // namespace Qelt
