#pragma once

#include <TestSupport/ScratchFiles.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace BrisvaneEndToEnd {

// Variables set in a child's environment, beside what it inherits. Children
// never inherit BRISVANE_* variables or proxy settings from the test run, so a
// developer's shell cannot change what a test sees.
using Environment = std::vector<std::pair<std::string, std::string>>;

using TestSupport::TempDir;
using TestSupport::writeFile;

// What a finished program left behind. exitStatus is the program's own status,
// or 128 plus the signal's number when a signal ended it.
struct ProgramResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs the program at path with args (argv[0] is added), stdin from /dev/null,
// and collects its stdout and stderr. A program still running after timeout is
// killed, and the result says so through its status (128 + SIGKILL).
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args, const Environment& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP socket of the test's own on 127.0.0.1, holding its port for as long as
// it lives. Bound only, it refuses every connection; listening, it takes
// connections into its backlog and never answers them.
class LoopbackSocket {
public:
    enum class Mode { Refusing, Silent };
    explicit LoopbackSocket(Mode mode);
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    LoopbackSocket(LoopbackSocket&&) = delete;
    LoopbackSocket& operator=(LoopbackSocket&&) = delete;
    ~LoopbackSocket();

    // http://127.0.0.1:PORT
    std::string url() const;

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// The local preferences service, run as a child process on 127.0.0.1 with a
// port of its own choosing. Construction returns once the service listens.
class EmulatorProcess {
public:
    // args come after "--host 127.0.0.1 --port 0 --log-level error". Throws
    // std::runtime_error when the service does not come up.
    explicit EmulatorProcess(const std::vector<std::string>& args = {}, const Environment& env = {});
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;
    EmulatorProcess(EmulatorProcess&&) = delete;
    EmulatorProcess& operator=(EmulatorProcess&&) = delete;
    // Kills the service if it is still running, so no process outlives a test.
    ~EmulatorProcess();

    // The base URL, e.g. http://127.0.0.1:40123.
    const std::string& url() const { return m_url; }

    // A clean stop: SIGTERM, then waits. Returns the exit status as runProgram
    // reports it; a service that does not stop in time is killed.
    int stop();
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_url;
};

} // namespace BrisvaneEndToEnd
