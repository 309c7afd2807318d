/*
 * Runs the preferences emulator as a child process for the lifetime of an EmulatorServer: the
 * constructor launches it with logging off and the given thread count, and the destructor stops it
 * with SIGTERM.
 */
#include "Emulator.h"

#include <TestSupport/ChildProcess.h>

#include <csignal>

namespace SideBySide {

namespace {

// Room for the largest value the benchmark writes once it is JSON-escaped.
constexpr const char* kMaxBodyBytes = "16777216";

} // namespace

EmulatorServer::EmulatorServer(const std::string& program, unsigned threads) : m_threads(threads) {
    TestSupport::EmulatorLaunch launch;
    launch.program = TestSupport::findExecutable(program);
    m_process = std::make_unique<TestSupport::EmulatorProcess>(
        std::vector<std::string>{"--log-level", "off", "--threads", std::to_string(threads), "--max-body-bytes",
                                 kMaxBodyBytes},
        TestSupport::Environment{}, launch);
}

EmulatorServer::~EmulatorServer() {
    // m_process is set here, since a constructor that throws leaves no object to destroy.
    m_process->stop(SIGTERM);
}

std::string EmulatorServer::description() const {
    return "brisvane-prefs-emulator (" + std::to_string(m_threads) + " threads)";
}

} // namespace SideBySide
