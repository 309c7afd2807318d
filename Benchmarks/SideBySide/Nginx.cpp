#include "Nginx.h"

#include <TestSupport/Gzip.h>
#include <TestSupport/TestCertificates.h>

#include <stdexcept>
#include <string_view>

namespace SideBySide {

namespace {

// The search resumes behind the inserted text, so a replacement that contains its own placeholder
// is not expanded again. The placeholder must not be empty: an empty one is found at every
// position and the loop would not end.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& replacement) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + replacement.size())) {
        text.replace(at, placeholder.size(), replacement);
    }
}

} // namespace

NginxServer::NginxServer(const std::string& program, unsigned workers, const std::string& listingJson, bool withTls)
    : m_workers(workers), m_withTls(withTls) {
    TestSupport::writeFile(m_dir.path() / "listing.json", listingJson);
    // Served instead to a client that accepts gzip (gzip_static), compressed
    // once here rather than for every request.
    TestSupport::writeFile(m_dir.path() / "listing.json.gz", TestSupport::gzip(listingJson));
    if (m_withTls) {
        writeTlsFiles();
    }
    TestSupport::NginxProcess::Launch launch;
    launch.program = program;
    launch.dir = m_dir.path();
    launch.workers = workers;
    launch.withTls = withTls;
    // The callback may use m_dir and m_withTls, which are set by now, but not m_process, which
    // stays null until NginxProcess is constructed. Capturing this is sound because the class can
    // be neither copied nor moved.
    m_process = std::make_unique<TestSupport::NginxProcess>(
        launch, [this](const TestSupport::NginxProcess::Ports& ports) { return httpBlock(ports); });
    if (m_withTls && m_process->configureArguments().find("--with-http_ssl_module") == std::string::npos) {
        throw std::runtime_error("nginx was built without the SSL module, which the HTTPS rows need");
    }
}

// Members go in reverse order of declaration, so m_process is destroyed while m_dir still exists;
// keep m_dir declared first.
NginxServer::~NginxServer() = default;

void NginxServer::writeTlsFiles() {
    const TestSupport::TestCertificateAuthority authority("Brisvane side-by-side benchmark CA");
    // Has to name the address in tlsEndpoint's URL, or a client that checks the server's name
    // refuses the connection.
    const auto identity = authority.issueServerIdentity({"IP:127.0.0.1"});
    TestSupport::writeFile(m_dir.path() / "ca.pem", authority.certificatePem());
    TestSupport::writeFile(m_dir.path() / "server.pem", identity.certificateChainPem);
    const std::filesystem::path key = m_dir.path() / "server.key";
    TestSupport::writeFile(key, identity.privateKeyPem);
    // Mode 0600: the key is for the owner alone, and nginx runs as that same user.
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string NginxServer::httpBlock(const TestSupport::NginxProcess::Ports& ports) const {
    // Connections are kept for the whole run, however many requests it
    // makes. "reuseport" gives each worker a listening socket of its own, so the kernel spreads connections
    // over the workers, where one shared socket lets whichever worker wakes
    // first take most of them.
    std::string text = R"(    access_log off;
    types {}
    default_type application/json;
    keepalive_requests 4000000000;
    keepalive_timeout 1h;
    client_max_body_size 16m;
    sendfile on;
    open_file_cache max=16 inactive=1h;
    server {
        listen 127.0.0.1:@PORT@ reuseport;
@TLS@        location /v1/preference/ {
            if ($request_method = GET) {
                return 200 '{"value":"@VALUE@"}';
            }
            if ($request_method ~ ^(PUT|DELETE)$) {
                return 204;
            }
            return 405;
        }
        location /v2/preferences/ {
            root @DIR@;
            gzip_static on;
            try_files /listing.json =404;
        }
        location ~ ^/listing-([a-z0-9]+)/v2/preferences/ {
            root @DIR@;
            try_files /listing-$1.json =404;
        }
        location / {
            return 404;
        }
    }
)";
    const std::string dir = m_dir.path().string();
    // One server on both ports, so that HTTPS gets the same answers.
    const std::string tls = m_withTls ? "        listen 127.0.0.1:" + std::to_string(ports.tls) +
                                            " ssl reuseport;\n"
                                            "        ssl_certificate @DIR@/server.pem;\n"
                                            "        ssl_certificate_key @DIR@/server.key;\n"
                                      : std::string();

    // @TLS@ goes first because its text brings in further @DIR@ placeholders. @DIR@ goes last, so
    // nothing in the folder's path is taken for a placeholder.
    replaceAll(text, "@TLS@", tls);
    replaceAll(text, "@PORT@", std::to_string(ports.plain));
    // The value lands unescaped inside JSON inside a quoted nginx string, so it must hold no
    // quotes, backslashes or dollar signs.
    replaceAll(text, "@VALUE@", kPreferenceValue);
    replaceAll(text, "@DIR@", dir);
    return text;
}

// The name may hold only lower-case letters and digits, as the location pattern demands: "large"
// becomes listing-large.json, served under /listing-large/v2/preferences/. No .gz twin is needed,
// since that location does not turn gzip_static on.
void NginxServer::serveListing(const std::string& name, const std::string& json) {
    TestSupport::writeFile(m_dir.path() / ("listing-" + name + ".json"), json);
}

std::string NginxServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_process->ports().plain);
}

std::optional<TlsEndpoint> NginxServer::tlsEndpoint() const {
    if (!m_withTls) {
        return std::nullopt;
    }
    return TlsEndpoint{"https://127.0.0.1:" + std::to_string(m_process->ports().tls),
                       (m_dir.path() / "ca.pem").string()};
}

std::string NginxServer::description() const {
    return "nginx " + m_process->version() + " (" + std::to_string(m_workers) + " workers)";
}

} // namespace SideBySide
