#pragma once

#include <TestSupport/ChildProcess.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace TestSupport {

// nginx as a foreground master on free 127.0.0.1 ports (POSIX), from a
// configuration written into a folder of the caller's, where its pid file,
// logs and temporary files stay too. It runs as the current user. The
// launcher writes what every such configuration needs (the master in the
// foreground, the pid file, the error log, the user when started as root, the
// events block and the temporary folders) and takes the inside of the `http`
// block from the caller. Construction returns once nginx accepts connections
// on every port; destruction stops it and everything it started.
class NginxProcess {
public:
    struct Ports {
        unsigned short plain = 0;
        unsigned short tls = 0; // 0 without TLS
    };
    // The lines inside `http { ... }` for the given ports.
    using HttpBlock = std::function<std::string(const Ports& ports)>;

    struct Launch {
        // "nginx" (looked up in PATH and /usr/sbin) or a path.
        std::string program = "nginx";
        // Exists, and stays as long as the process.
        std::filesystem::path dir;
        unsigned workers = 1;
        unsigned workerConnections = 1024;
        bool withTls = false;
    };

    // Throws std::runtime_error, with nginx's own words, when it does not
    // start on any of a few pairs of free ports.
    NginxProcess(Launch launch, const HttpBlock& http);
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;
    NginxProcess(NginxProcess&&) = delete;
    NginxProcess& operator=(NginxProcess&&) = delete;
    // A graceful stop (SIGQUIT), then a fast one (SIGTERM), then the group is
    // killed; the master is reaped either way.
    ~NginxProcess();

    const Ports& ports() const { return m_ports; }
    // "1.22.1"
    const std::string& version() const { return m_version; }
    // What `nginx -V` says it was built with ("configure arguments: ...").
    const std::string& configureArguments() const { return m_configureArguments; }

private:
    std::string configuration(const Ports& ports, const HttpBlock& http) const;
    bool tryStart(const Ports& ports, const HttpBlock& http);

    Launch m_launch;
    std::string m_version;
    std::string m_configureArguments;
    Ports m_ports;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace TestSupport
