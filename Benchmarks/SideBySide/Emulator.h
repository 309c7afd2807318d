#pragma once

#include "Process.h"
#include "Server.h"

#include <memory>
#include <string>

namespace SideBySide {

// The project's own preferences emulator on a free 127.0.0.1 port, holding
// what it is sent in memory. Construction returns once it listens.
class EmulatorServer final : public Server {
public:
    EmulatorServer(const std::string& program, unsigned threads);
    EmulatorServer(const EmulatorServer&) = delete;
    EmulatorServer& operator=(const EmulatorServer&) = delete;
    EmulatorServer(EmulatorServer&&) = delete;
    EmulatorServer& operator=(EmulatorServer&&) = delete;
    ~EmulatorServer() override;

    std::string baseUrl() const override { return m_url; }
    std::string description() const override;

private:
    TempDir m_dir{"brisvane-side-by-side"};
    unsigned m_threads;
    std::string m_url;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace SideBySide
