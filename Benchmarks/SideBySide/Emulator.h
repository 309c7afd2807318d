#pragma once

#include "Server.h"

#include <TestSupport/EmulatorProcess.h>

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

    std::string baseUrl() const override { return m_process->url(); }
    std::string description() const override;

private:
    unsigned m_threads;
    std::unique_ptr<TestSupport::EmulatorProcess> m_process;
};

} // namespace SideBySide
