/*
 * Runs the programs that lie beside the test binary and hands their output, exit status or address
 * to the tests. Each child gets the test run's environment without proxy settings and BRISVANE_
 * variables, plus what the caller sets. runProgram sees a program through to its end, while
 * EmulatorProcess keeps one running: its constructor returns only once the first line of output
 * has given the URL. In both, asynchronous pipe reads run on an io_context for a limited time, and
 * a context that has not stopped by then means a timeout.
 */
#include <TestSupport/EmulatorProcess.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/process/args.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#ifndef _WIN32
// Not on Windows: with mingw-w64, Boost.Process's extension header does not compile.
#include <boost/process/extend.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#endif

namespace TestSupport {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr auto kStartupTimeout = std::chrono::seconds(15);
// A clean stop saves the state file, fsync'd; under the sanitizers, beside
// CI's parallel builds and tests, one has taken over 10 s.
constexpr auto kStopTimeout = std::chrono::seconds(30);

// Resolved from the running executable, so the tests' working folder does not matter.
std::filesystem::path besideTests(const char* fileName) {
    return boost::dll::program_location().parent_path() / fileName;
}

// The proxy names are compared in lower case because both spellings are in use, HTTP_PROXY as well
// as http_proxy. The BRISVANE_ prefix must match exactly.
bool inheritedFromTestRun(const std::string& name) {
    if (name.rfind("BRISVANE_", 0) == 0) {
        return false;
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower != "http_proxy" && lower != "https_proxy" && lower != "all_proxy" && lower != "no_proxy";
}

bp::environment childEnvironment(const Environment& env) {
    bp::environment result = boost::this_process::environment();
    // Names are gathered first and erased afterwards, as erasing inside the loop would change the
    // environment being iterated.
    std::vector<std::string> dropped;
    for (const auto& entry : result) {
        if (!inheritedFromTestRun(entry.get_name())) {
            dropped.push_back(entry.get_name());
        }
    }
    for (const std::string& name : dropped) {
        result.erase(name);
    }
    // Set after the removal, so a caller can still pass a BRISVANE_ or proxy variable on purpose.
    for (const auto& [name, value] : env) {
        result[name] = value;
    }
    return result;
}

// The status of a child that has been waited for.
int exitStatusOf(const bp::child& child) {
#ifdef _WIN32
    return child.exit_code();
#else
    const int status = child.native_exit_code();
    // A child ended by SIGTERM (15) gives 143, as a shell would report it.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
#endif
}

// Waits up to timeout for the child to end of itself; false when it has not.
bool waitFor(bp::child& child, std::chrono::milliseconds timeout) {
    // Polled: Boost.Process's wait_for waits for SIGCHLD, which is unreliable
    // in a program with other threads.
    const auto deadline = Clock::now() + timeout;
    // A failed query ends the loop too and yields true, so a caller is not held until the deadline
    // by it.
    std::error_code error;
    while (child.running(error) && !error) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#ifndef _WIN32
// Run in the child between fork and exec: lowers its limit on open files.
struct OpenFileLimit : bp::extend::handler {
    // Left empty, the child keeps the limit it inherits.
    std::optional<unsigned> limit;

    template <typename Executor> void on_exec_setup(Executor& /*executor*/) const {
        if (limit) {
            // Soft and hard limit together: with the soft one alone lowered, the program could
            // raise it again. The test process keeps its own limits, since this runs after the
            // fork.
            const rlimit lowered{*limit, *limit};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
    }
};
#endif

// Starts the emulator with the given redirections, under the launch's limits.
template <typename... Redirections>
bp::child startEmulator(const std::vector<std::string>& args, const Environment& env, const EmulatorLaunch& launch,
                        Redirections&&... redirections) {
    // An empty launch.program stands for the emulator beside the tests.
    const std::string program = launch.program.empty() ? emulatorProgram().string() : launch.program.string();
#ifdef _WIN32
    return bp::child(bp::exe = program, bp::args = args, std::forward<Redirections>(redirections)...,
                     childEnvironment(env));
#else
    OpenFileLimit limit;
    limit.limit = launch.openFileLimit;
    return bp::child(bp::exe = program, bp::args = args, std::forward<Redirections>(redirections)...,
                     childEnvironment(env), limit);
#endif
}

} // namespace

std::filesystem::path emulatorProgram() {
    return besideTests(BRISVANE_EMULATOR_FILE_NAME);
}

std::filesystem::path cliProgram() {
    return besideTests(BRISVANE_CLI_FILE_NAME);
}

// On Windows a list with an empty argument yields false. Elsewhere exec passes the arguments as
// separate strings, so an empty one arrives like the others.
bool argumentsReachThePrograms([[maybe_unused]] const std::vector<std::string>& args) {
#ifdef _WIN32
    return std::none_of(args.begin(), args.end(), [](const std::string& arg) { return arg.empty(); });
#else
    return true;
#endif
}

// Removes just the carriage return directly before a newline: "a\r\nb" becomes "a\nb", while
// "\r\r\n" keeps its first one and becomes "\r\n".
std::string withNewlineEnds(std::string text) {
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) {
        text.erase(at, 1);
        ++at;
    }
    return text;
}

// Gives back what the program printed, even after a timeout; exitStatus is set only when it ended
// of itself. The timeout applies to reading the output and again to the exit, so a call can take
// about twice as long.
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const Environment& env, std::chrono::milliseconds timeout) {
    ProgramResult result;
    asio::io_context context;
    bp::async_pipe out(context);
    bp::async_pipe err(context);
    bp::child child(bp::exe = program.string(), bp::args = args, bp::std_in<bp::null, bp::std_out> out,
                    bp::std_err > err, childEnvironment(env));
    // Each read ends when the program closes its end of the pipe.
    const auto ignore = [](const boost::system::error_code&, std::size_t) {};
    // Both reads are started before either is waited for. Read one after the other, a program that
    // filled the second pipe would block and never close the first.
    asio::async_read(out, asio::dynamic_buffer(result.out), ignore);
    asio::async_read(err, asio::dynamic_buffer(result.err), ignore);
    context.run_for(timeout);
    // The context stops when both reads have ended, so one still going means a pipe is still open.
    if (!context.stopped()) {
        result.timedOut = true;
        child.terminate();
        return result;
    }
    // Closed pipes do not prove an exit: a program can close its output and run on.
    if (!waitFor(child, timeout)) {
        result.timedOut = true;
        child.terminate();
        return result;
    }
    result.exitStatus = exitStatusOf(child);
    return result;
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args, const Environment& env,
                                 const EmulatorLaunch& launch) {
    // Port 0 lets the system pick a free port, so emulators of parallel tests do not collide; the
    // real one is learned from the first line of output.
    std::vector<std::string> fullArgs = {"--host", "127.0.0.1", "--port", "0"};
    if (std::find(args.begin(), args.end(), "--log-level") == args.end()) {
        fullArgs.insert(fullArgs.end(), {"--log-level", "error"});
    }
    fullArgs.insert(fullArgs.end(), args.begin(), args.end());
    switch (launch.errorOutput) {
    case EmulatorLaunch::ErrorOutput::Inherited:
        m_child = startEmulator(fullArgs, env, launch, bp::std_in<bp::null, bp::std_out> m_stdout);
        break;
    case EmulatorLaunch::ErrorOutput::UnreadPipe:
        // Nothing in this constructor reads the pipe, so what the emulator writes to standard
        // error stays in it and can fill it.
        m_child = startEmulator(fullArgs, env, launch, bp::std_in<bp::null, bp::std_out> m_stdout,
                                bp::std_err > m_stderr.emplace());
        break;
    case EmulatorLaunch::ErrorOutput::File:
        m_child = startEmulator(fullArgs, env, launch, bp::std_in<bp::null, bp::std_out> m_stdout,
                                bp::std_err > launch.errorFile);
        break;
    }

    // The child is killed by its destructor if anything below fails: the
    // destructor of a constructor that throws does not run, but the members'
    // destructors do.
    std::string output;
    boost::system::error_code readError;
    bool lineRead = false;
    asio::async_read_until(m_stdout, asio::dynamic_buffer(output), '\n',
                           [&](const boost::system::error_code& error, std::size_t) {
                               readError = error;
                               lineRead = !error;
                           });
    m_context.run_for(kStartupTimeout);
    // Still running means that neither a newline nor the end of the output came within
    // kStartupTimeout.
    if (!m_context.stopped()) {
        throw std::runtime_error("the emulator printed no Listening line in time; output so far: " + output);
    }
    // The output ended before a full line. The exit status is collected for the message, and stays
    // "unknown" if the process has not ended by the timeout.
    if (!lineRead) {
        std::string status = "unknown";
        if (waitFor(m_child, kStopTimeout)) {
            status = std::to_string(exitStatusOf(m_child));
        }
        throw std::runtime_error("the emulator exited with status " + status + " before listening (" +
                                 readError.message() + "); output: " + output);
    }
    // The read may have taken in bytes beyond the first newline, so the line is cut out here,
    // along with the carriage return of a Windows line end.
    std::string line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::string prefix = "Listening on ";
    if (line.rfind(prefix, 0) != 0) {
        throw std::runtime_error("unexpected first line from the emulator: " + line);
    }
    m_url = line.substr(prefix.size());
}

// Kills without asking, so the emulator gets no chance of the clean stop that saves its state. The
// overloads with an error code are used because a destructor must not throw.
EmulatorProcess::~EmulatorProcess() {
    std::error_code ignored;
    if (m_child.running(ignored)) {
        m_child.terminate(ignored);
    }
}

#ifndef _WIN32
// An emulator that has already ended gets no signal and its own status is returned. The result is
// -1 when the process cannot be queried or had to be killed after kStopTimeout.
int EmulatorProcess::stop(int signal) {
    std::error_code error;
    if (!m_child.running(error)) {
        return error ? -1 : exitStatusOf(m_child);
    }
    ::kill(m_child.id(), signal);
    if (!waitFor(m_child, kStopTimeout)) {
        m_child.terminate(error);
        return -1;
    }
    return exitStatusOf(m_child);
}
#endif

} // namespace TestSupport
