// The HTTP version each setting speaks, against a real nginx on loopback that
// offers HTTP/2 and HTTP/1.1 over TLS, and the hostile-answer rows that an
// HTTP/2 server can serve: a body over the cap and compressed bodies.
#include "RunRequest.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/Gzip.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/NginxProcess.h>
#include <TestSupport/ScratchFiles.h>
#include <TestSupport/TestCertificates.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCap = std::size_t{64} * 1024;

// nginx serving a folder over TLS with HTTP/2 and HTTP/1.1 on an ephemeral
// loopback port, writing each request's protocol to its access log; stopped
// when destroyed.
class LoopbackNginx {
public:
    explicit LoopbackNginx(const TestSupport::LoopbackHttpServer::TlsIdentity& identity) {
        const std::filesystem::path dir = m_dir.path();
        std::filesystem::create_directories(dir / "www");
        TestSupport::writeFile(dir / "server.pem", identity.certificateChainPem);
        TestSupport::writeFile(dir / "server.key", identity.privateKeyPem);
        TestSupport::writeFile(dir / "www" / "small", "hello over nginx");
        TestSupport::writeFile(dir / "www" / "big", std::string(kCap + 1, 'b'));
        TestSupport::writeFile(dir / "www" / "bomb.gz", TestSupport::gzip(std::string(std::size_t{1024} * 1024, '\0')));
        TestSupport::writeFile(dir / "www" / "packed.gz", TestSupport::gzip("hello, compressed over nginx"));
        TestSupport::NginxProcess::Launch launch;
        launch.program = BRISVANE_TEST_NGINX;
        launch.dir = dir;
        launch.workerConnections = 64;
        m_nginx =
            std::make_unique<TestSupport::NginxProcess>(launch, [&dir](const TestSupport::NginxProcess::Ports& ports) {
                const std::string d = dir.string();
                return "    log_format protocol '$request_uri $server_protocol';\n"
                       "    access_log " +
                       d +
                       "/access.log protocol;\n"
                       "    types {}\n    default_type text/plain;\n"
                       "    server {\n        listen 127.0.0.1:" +
                       std::to_string(ports.plain) +
                       " ssl http2;\n"
                       "        ssl_certificate " +
                       d +
                       "/server.pem;\n"
                       "        ssl_certificate_key " +
                       d +
                       "/server.key;\n"
                       "        root " +
                       d +
                       "/www;\n"
                       "        gzip_static always;\n    }\n";
            });
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_nginx->ports().plain) + path;
    }

    // "HTTP/2.0" or "HTTP/1.1" for each request nginx has logged, in order,
    // once it has logged at least this many (it logs after answering).
    std::vector<std::string> protocols(std::size_t atLeast = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::vector<std::string> seen = loggedProtocols();
        while (seen.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            seen = loggedProtocols();
        }
        return seen;
    }

private:
    std::vector<std::string> loggedProtocols() const {
        std::vector<std::string> seen;
        const std::string log = TestSupport::readFile(m_dir.path() / "access.log");
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            const std::string line = log.substr(at, end - at);
            seen.push_back(line.substr(line.rfind(' ') + 1));
            at = end + 1;
        }
        return seen;
    }

    TestSupport::TempDir m_dir{"brisvane-h2"};
    std::unique_ptr<TestSupport::NginxProcess> m_nginx;
};

HTTPResponse get(HTTPClient& client, const std::string& url) {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setURL(url);
    return runRequest(client, std::move(request));
}

class Http2Test : public ::testing::Test {
protected:
    HTTPClientOptions options(bool allowHttp2) const {
        HTTPClientOptions chosen;
        chosen.setCaBundlePath(m_bundle.string())
            .setAllowHttp2(allowHttp2)
            .setAcceptCompression(true)
            .setMaxResponseBytes(kCap)
            .setTotalTimeout(10s);
        return chosen;
    }

    TestSupport::TestCertificateAuthority m_ca{"HTTP/2 Test CA"};
    TestSupport::TempDir m_files{"brisvane-h2-ca"};
    std::filesystem::path m_bundle = [this] {
        std::filesystem::path path = m_files.path() / "ca.pem";
        TestSupport::writeFile(path, m_ca.certificatePem());
        return path;
    }();
    LoopbackNginx m_nginx{m_ca.issueServerIdentity({"IP:127.0.0.1"})};
};

// HTTP/1.1 unless HTTP/2 is allowed, against a server that speaks both.
TEST_F(Http2Test, SpeaksHttp2OnlyWhenAllowed) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "HTTP/2 allowed" : "the default");
        HTTPClient client(true, options(allowed));
        const HTTPResponse response = get(client, m_nginx.url("/small"));
        EXPECT_EQ(response.getCode(), 200) << response.getData();
        EXPECT_EQ(response.getData(), "hello over nginx");
        const std::vector<std::string> protocols = m_nginx.protocols(allowed ? 2 : 1);
        ASSERT_EQ(protocols.size(), allowed ? 2U : 1U);
        EXPECT_EQ(protocols.back(), allowed ? "HTTP/2.0" : "HTTP/1.1");
    }
}

// The rows of the hostile-server table that an HTTP/2 server can serve, over
// HTTP/2: the client's limits and decoding do not depend on the framing.
TEST_F(Http2Test, KeepsItsLimitsOverHttp2) {
    struct Row {
        const char* path;
        int status;
        std::string words; // in the failure's message, or the body
    };
    const std::vector<Row> rows{
        {"/big", 0, "Response body exceeds the limit of 65536 bytes"},
        {"/bomb", 0, "Response body exceeds the limit of 65536 bytes once decompressed"},
        {"/packed", 200, "hello, compressed over nginx"},
    };
    HTTPClient client(true, options(true));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const HTTPResponse response = get(client, m_nginx.url(row.path));
        EXPECT_EQ(response.getCode(), row.status) << response.getData();
        EXPECT_NE(response.getData().find(row.words), std::string::npos) << response.getData();
    }
    const std::vector<std::string> protocols = m_nginx.protocols(rows.size());
    ASSERT_EQ(protocols.size(), rows.size());
    for (const std::string& protocol : protocols) {
        EXPECT_EQ(protocol, "HTTP/2.0");
    }
}

} // namespace
} // namespace Qelt
