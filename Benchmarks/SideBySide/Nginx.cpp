#include "Nginx.h"

#include <TestSupport/Gzip.h>
#include <TestSupport/TestCertificates.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <pwd.h>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace SideBySide {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);

// "1.22.1" from "nginx version: nginx/1.22.1 ...".
std::string parseVersion(const std::string& text) {
    static const std::regex pattern(R"(nginx/([0-9]+(\.[0-9]+)*))");
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        throw std::runtime_error("cannot read nginx's version from: " + text);
    }
    return match[1].str();
}

bool versionAtLeast(const std::string& version, const std::array<int, 3>& wanted) {
    std::array<int, 3> parts{};
    const char* cursor = version.data();
    const char* const end = version.data() + version.size();
    for (int& part : parts) {
        const auto [next, error] = std::from_chars(cursor, end, part);
        if (error != std::errc() || next == end || *next != '.') {
            break;
        }
        cursor = next + 1;
    }
    return parts >= wanted;
}

void replaceAll(std::string& text, std::string_view placeholder, const std::string& replacement) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + replacement.size())) {
        text.replace(at, placeholder.size(), replacement);
    }
}

std::string currentUserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) {
        throw std::runtime_error("cannot find the current user's name");
    }
    return entry->pw_name;
}

} // namespace

NginxServer::NginxServer(const std::string& program, unsigned workers, const std::string& listingJson, bool withTls)
    : m_program(findExecutable(program)), m_workers(workers), m_withTls(withTls) {
    const std::string versionText = runAndCapture(m_program, {"-V"}, m_dir.path());
    m_version = parseVersion(versionText);
    const std::size_t configure = versionText.find("configure arguments:");
    m_configureArguments = configure == std::string::npos ? std::string() : versionText.substr(configure);
    writeFile(m_dir.path() / "listing.json", listingJson);
    // Served instead to a client that accepts gzip (gzip_static), compressed
    // once here rather than for every request.
    writeFile(m_dir.path() / "listing.json.gz", TestSupport::gzip(listingJson));
    if (m_withTls) {
        if (m_configureArguments.find("--with-http_ssl_module") == std::string::npos) {
            throw std::runtime_error(m_program + " was built without the SSL module, which the HTTPS rows need");
        }
        writeTlsFiles();
    }

    std::string failures;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // Another process may take a port between its release and nginx's
        // bind; nginx then exits, and other ports are tried.
        const unsigned short port = pickFreeLoopbackPort();
        unsigned short tlsPort = 0;
        while (m_withTls && (tlsPort == 0 || tlsPort == port)) {
            tlsPort = pickFreeLoopbackPort();
        }
        if (tryStart(port, tlsPort)) {
            return;
        }
        failures += "\n--- attempt " + std::to_string(attempt + 1) + ":\n" + readFile(m_dir.path() / "error.log") +
                    readFile(m_dir.path() / "nginx.err");
    }
    throw std::runtime_error("nginx did not start:" + failures);
}

NginxServer::~NginxServer() {
    if (m_process) {
        // Graceful stop first (SIGQUIT), then fast (SIGTERM), then the group
        // is killed; the master is reaped either way.
        m_process->stop({SIGQUIT, SIGTERM}, kStopGrace);
    }
}

void NginxServer::writeTlsFiles() {
    const TestSupport::TestCertificateAuthority authority("Brisvane side-by-side benchmark CA");
    const auto identity = authority.issueServerIdentity({"IP:127.0.0.1"});
    writeFile(m_dir.path() / "ca.pem", authority.certificatePem());
    writeFile(m_dir.path() / "server.pem", identity.certificateChainPem);
    const std::filesystem::path key = m_dir.path() / "server.key";
    writeFile(key, identity.privateKeyPem);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string NginxServer::configuration(unsigned short port, unsigned short tlsPort) const {
    // Everything nginx writes stays in our folder; connections are kept for
    // the whole run, however many requests it makes. "reuseport" gives each
    // worker a listening socket of its own, so the kernel spreads connections
    // over the workers, where one shared socket lets whichever worker wakes
    // first take most of them.
    std::string text = R"(daemon off;
master_process on;
worker_processes @WORKERS@;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;
@USER@events {
    worker_connections 1024;
}
http {
    access_log off;
@TEMP_PATHS@    types {}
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
}
)";
    const std::string dir = m_dir.path().string();
    // The built-in temporary folders are system folders that another user
    // cannot write to; only modules that nginx was built with take the
    // directive.
    std::string tempPaths = "    client_body_temp_path " + dir + "/client_body;\n";
    for (const std::string module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
        if (m_configureArguments.find("--without-http_" + module + "_module") == std::string::npos) {
            tempPaths.append("    ").append(module).append("_temp_path ").append(dir).append("/").append(module);
            tempPaths += ";\n";
        }
    }
    // Started as root, nginx would otherwise run its workers as nobody, who
    // cannot read our private folder.
    const std::string user = ::geteuid() == 0 ? "user " + currentUserName() + ";\n" : std::string();

    // One server on both ports, so that HTTPS gets the same answers.
    const std::string tls = m_withTls ? "        listen 127.0.0.1:" + std::to_string(tlsPort) +
                                            " ssl reuseport;\n"
                                            "        ssl_certificate @DIR@/server.pem;\n"
                                            "        ssl_certificate_key @DIR@/server.key;\n"
                                      : std::string();

    replaceAll(text, "@TLS@", tls);
    replaceAll(text, "@WORKERS@", std::to_string(m_workers));
    replaceAll(text, "@USER@", user);
    replaceAll(text, "@TEMP_PATHS@", tempPaths);
    replaceAll(text, "@PORT@", std::to_string(port));
    replaceAll(text, "@VALUE@", kPreferenceValue);
    replaceAll(text, "@DIR@", dir);
    return text;
}

bool NginxServer::tryStart(unsigned short port, unsigned short tlsPort) {
    const std::filesystem::path config = m_dir.path() / "nginx.conf";
    const std::filesystem::path pidFile = m_dir.path() / "nginx.pid";
    std::error_code ignored;
    std::filesystem::remove(pidFile, ignored);
    writeFile(config, configuration(port, tlsPort));
    std::vector<std::string> args = {"-p", m_dir.path().string() + "/", "-c", config.string()};
    // -e (1.19.5 on) keeps nginx from touching its built-in error log path
    // before it has read the configuration; older ones only warn about it.
    if (versionAtLeast(m_version, {1, 19, 5})) {
        args.emplace_back("-e");
        args.push_back((m_dir.path() / "error.log").string());
    }
    auto process =
        std::make_unique<ChildProcess>(m_program, args, m_dir.path() / "nginx.out", m_dir.path() / "nginx.err");
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
        if (!process->running()) {
            process->stop({}, std::chrono::milliseconds(0));
            return false;
        }
        // The master writes its pid file only once it has bound the port, so a
        // process that took the port meanwhile cannot pass for nginx. It
        // listens before it starts its workers; connections wait in the
        // backlog until a worker takes them.
        if (!readFile(pidFile).empty() && acceptsConnections(port) && (!m_withTls || acceptsConnections(tlsPort)) &&
            process->running()) {
            m_port = port;
            m_tlsPort = tlsPort;
            m_process = std::move(process);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process->stop({SIGTERM}, kStopGrace);
    return false;
}

void NginxServer::serveListing(const std::string& name, const std::string& json) {
    writeFile(m_dir.path() / ("listing-" + name + ".json"), json);
}

std::string NginxServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::optional<TlsEndpoint> NginxServer::tlsEndpoint() const {
    if (!m_withTls) {
        return std::nullopt;
    }
    return TlsEndpoint{"https://127.0.0.1:" + std::to_string(m_tlsPort), (m_dir.path() / "ca.pem").string()};
}

std::string NginxServer::description() const {
    return "nginx " + m_version + " (" + std::to_string(m_workers) + " workers)";
}

} // namespace SideBySide
