/*
 * Runs the emulator as a child process for the lifetime of the object. The constructor starts it,
 * then polls the file that receives its output until a complete first line gives the base URL. An
 * early exit, an unexpected line or a timeout ends construction with an exception. The destructor
 * asks the process to stop with SIGTERM.
 */
#include "Emulator.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace SideBySide {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopGrace = std::chrono::seconds(5);
// Room for the largest value the benchmark writes once it is JSON-escaped.
constexpr const char* kMaxBodyBytes = "16777216";

} // namespace

EmulatorServer::EmulatorServer(const std::string& program, unsigned threads) : m_threads(threads) {
    const std::filesystem::path out = m_dir.path() / "emulator.out";
    const std::filesystem::path err = m_dir.path() / "emulator.err";
    m_process = std::make_unique<ChildProcess>(
        findExecutable(program),
        std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--log-level", "off", "--threads",
                                 std::to_string(threads), "--max-body-bytes", kMaxBodyBytes},
        out, err, /*keepBrisvaneEnvironment=*/false);
    // It prints "Listening on http://HOST:PORT" once it listens.
    const std::string prefix = "Listening on ";
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
        const std::string text = readFile(out);
        // Waits for the newline because the file may be read while the line is half written, which
        // would cut the URL short.
        const std::size_t end = text.find('\n');
        if (end != std::string::npos) {
            if (text.rfind(prefix, 0) != 0) {
                throw std::runtime_error("unexpected first line from the emulator: " + text.substr(0, end));
            }
            // The prefix has 13 characters, so with the newline at index 34 the URL is the 21
            // characters between them.
            m_url = text.substr(prefix.size(), end - prefix.size());
            return;
        }
        if (!m_process->running()) {
            // The process has already ended, so no signal or waiting time is given; the call
            // serves to get its exit status.
            const int status = m_process->stop({}, std::chrono::milliseconds(0));
            throw std::runtime_error("the emulator exited with status " + std::to_string(status) +
                                     " before listening: " + readFile(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the emulator did not listen in time: " + readFile(err));
}

EmulatorServer::~EmulatorServer() {
    m_process->stop({SIGTERM}, kStopGrace);
}

std::string EmulatorServer::description() const {
    return "brisvane-prefs-emulator (" + std::to_string(m_threads) + " threads)";
}

} // namespace SideBySide
