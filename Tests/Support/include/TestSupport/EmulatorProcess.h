#pragma once

#include <TestSupport/ScratchFiles.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/pipe.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// Variables set in a child's environment, beside what it inherits. Children
// never inherit BRISVANE_* variables or proxy settings from the test run, so a
// developer's shell cannot change what a test sees.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The project's programs, found beside the running test program (the build
// puts every program in one folder). Taking the folder from the running
// program, not from the build, gives a path the program's own platform
// understands, also when a Windows build runs under an emulation layer.
std::filesystem::path emulatorProgram();
std::filesystem::path cliProgram();

// What a finished program left behind. exitStatus is the program's own status,
// or 128 plus the signal's number when a signal ended it (POSIX); -1 when the
// program was killed for running too long, which timedOut also says.
struct ProgramResult {
    int exitStatus = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Whether runProgram can hand a program these arguments as they are: on
// Windows, Boost.Process leaves an empty one out of the command line it
// builds (and would double the quotes of a quoted "").
bool argumentsReachThePrograms(const std::vector<std::string>& args);

// Text a program wrote to a stream in text mode, with its line ends as "\n":
// on Windows each one arrives as "\r\n".
std::string withNewlineEnds(std::string text);

// Runs the program with args, stdin empty, and collects its stdout and
// stderr. A program still running after timeout is killed.
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const Environment& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Where the service's standard error goes, and the limits it runs under.
struct EmulatorLaunch {
    enum class ErrorOutput {
        Inherited,  // the test's own
        UnreadPipe, // a pipe that the test keeps open and never reads
        File,       // errorFile
    };
    ErrorOutput errorOutput = ErrorOutput::Inherited;
    std::filesystem::path errorFile;
    // POSIX only: the service's limit on open files.
    std::optional<unsigned> openFileLimit;
    // The emulator to run; empty: emulatorProgram().
    std::filesystem::path program;
};

// The local preferences service, run as a child process on 127.0.0.1 with a
// port of its own choosing: the one launcher of the end-to-end tests and the
// benchmarks. Construction returns once the service listens.
class EmulatorProcess {
public:
    // args come after "--host 127.0.0.1 --port 0 --log-level error" (without
    // the last two when args set --log-level). Throws std::runtime_error when
    // the service does not come up.
    explicit EmulatorProcess(const std::vector<std::string>& args = {}, const Environment& env = {},
                             const EmulatorLaunch& launch = {});
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;
    EmulatorProcess(EmulatorProcess&&) = delete;
    EmulatorProcess& operator=(EmulatorProcess&&) = delete;
    // Kills the service if it is still running, so no process outlives a test.
    ~EmulatorProcess();

    // The base URL, e.g. http://127.0.0.1:40123.
    const std::string& url() const { return m_url; }

#ifndef _WIN32
    // A clean stop: SIGTERM (or the signal given), then waits. Returns the
    // exit status as runProgram reports it; a service that does not stop in
    // time is killed. Windows has no signal to send to a process that shares
    // no console with the tests.
    int stop(int signal = SIGTERM);
    // The service's process id, to look at it from outside.
    int pid() const {
        return m_child.id();
    }
#endif

private:
    boost::asio::io_context m_context;
    // Kept open: the service's stdout stays a working pipe for its whole life.
    boost::process::async_pipe m_stdout{m_context};
    std::optional<boost::process::pipe> m_stderr;
    boost::process::child m_child;
    std::string m_url;
};

} // namespace TestSupport
