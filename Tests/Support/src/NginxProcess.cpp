#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/NginxProcess.h>
#include <TestSupport/ScratchFiles.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <pwd.h>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

namespace TestSupport {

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

std::string currentUserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) {
        throw std::runtime_error("cannot find the current user's name");
    }
    return entry->pw_name;
}

} // namespace

NginxProcess::NginxProcess(Launch launch, const HttpBlock& http) : m_launch(std::move(launch)) {
    m_launch.program = findExecutable(m_launch.program);
    const std::string versionText = runAndCapture(m_launch.program, {"-V"}, m_launch.dir);
    m_version = parseVersion(versionText);
    const std::size_t configure = versionText.find("configure arguments:");
    m_configureArguments = configure == std::string::npos ? std::string() : versionText.substr(configure);

    std::string failures;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // Another process may take a port between its release and nginx's
        // bind; nginx then exits, and other ports are tried.
        Ports ports{unusedLoopbackPort(), 0};
        while (m_launch.withTls && (ports.tls == 0 || ports.tls == ports.plain)) {
            ports.tls = unusedLoopbackPort();
        }
        if (tryStart(ports, http)) {
            return;
        }
        failures += "\n--- attempt " + std::to_string(attempt + 1) + ":\n" + readFile(m_launch.dir / "error.log") +
                    readFile(m_launch.dir / "nginx.err");
    }
    throw std::runtime_error("nginx did not start:" + failures);
}

NginxProcess::~NginxProcess() {
    if (m_process) {
        m_process->stop({SIGQUIT, SIGTERM}, kStopGrace);
    }
}

std::string NginxProcess::configuration(const Ports& ports, const HttpBlock& http) const {
    const std::string dir = m_launch.dir.string();
    std::string text = "daemon off;\nmaster_process on;\nworker_processes " + std::to_string(m_launch.workers) +
                       ";\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
    // Started as root, nginx would otherwise run its workers as nobody, who
    // cannot read the caller's private folder.
    if (::geteuid() == 0) {
        text += "user " + currentUserName() + ";\n";
    }
    text += "events {\n    worker_connections " + std::to_string(m_launch.workerConnections) + ";\n}\nhttp {\n";
    // The built-in temporary folders are system folders that another user
    // cannot write to; only modules that nginx was built with take the
    // directive.
    text += "    client_body_temp_path " + dir + "/client_body;\n";
    for (const std::string module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
        if (m_configureArguments.find("--without-http_" + module + "_module") == std::string::npos) {
            text.append("    ").append(module).append("_temp_path ").append(dir).append("/").append(module) += ";\n";
        }
    }
    return text + http(ports) + "}\n";
}

bool NginxProcess::tryStart(const Ports& ports, const HttpBlock& http) {
    const std::filesystem::path config = m_launch.dir / "nginx.conf";
    const std::filesystem::path pidFile = m_launch.dir / "nginx.pid";
    std::error_code ignored;
    std::filesystem::remove(pidFile, ignored);
    writeFile(config, configuration(ports, http));
    std::vector<std::string> args = {"-p", m_launch.dir.string() + "/", "-c", config.string()};
    // -e (1.19.5 on) keeps nginx from touching its built-in error log path
    // before it has read the configuration; older ones only warn about it.
    if (versionAtLeast(m_version, {1, 19, 5})) {
        args.emplace_back("-e");
        args.push_back((m_launch.dir / "error.log").string());
    }
    auto process =
        std::make_unique<ChildProcess>(m_launch.program, args, m_launch.dir / "nginx.out", m_launch.dir / "nginx.err");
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
        if (!readFile(pidFile).empty() && acceptsConnections(ports.plain) &&
            (ports.tls == 0 || acceptsConnections(ports.tls)) && process->running()) {
            m_ports = ports;
            m_process = std::move(process);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process->stop({SIGTERM}, kStopGrace);
    return false;
}

} // namespace TestSupport
