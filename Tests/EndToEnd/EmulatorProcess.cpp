/*
 * Runs programs as child processes for the tests and holds loopback ports that refuse connections
 * or accept them without a reply. A pipe takes the child's stdout, spawn builds its arguments and
 * environment, and the parent then closes its own write end so that it can see the output end.
 * runProgram gathers both streams until they close or time runs out, then reaps the child.
 * EmulatorProcess reads one line, takes the URL from it and leaves the child running until stop or
 * the destructor. A positive m_pid marks a child not yet reaped; stop and the constructor's
 * failure paths set it to -1 after the wait.
 */
#include "EmulatorProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace BrisvaneEndToEnd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartupTimeout = std::chrono::seconds(15);
// How long a child may take to end by itself before waitOrKill sends SIGKILL, both in stop and
// when the emulator closes its stdout before listening.
constexpr auto kStopTimeout = std::chrono::seconds(10);

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// One end of a pipe, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this check a self-move would close the descriptor it is meant to keep.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    // Gives up ownership without closing: the caller must close the returned descriptor.
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec, so that no other child inherits a pipe and holds it open.
Pipe makePipe() {
    std::array<int, 2> fds = {-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
    // The child's stdin is /dev/null, so a program that reads it gets end of file at once and
    // cannot wait on the terminal of the test run.
    SpawnActions() {
        if (::posix_spawn_file_actions_init(&m_actions) != 0) {
            throw std::runtime_error("posix_spawn_file_actions_init failed");
        }
        ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    SpawnActions(SpawnActions&&) = delete;
    SpawnActions& operator=(SpawnActions&&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&m_actions); }

    // Records only the descriptor number, so the pipe end must stay open until spawn has run. The
    // duplicate made in the child does not carry the close-on-exec flag, so it survives the exec
    // while the original pipe ends close.
    void redirect(int childFd, const Fd& to) { ::posix_spawn_file_actions_adddup2(&m_actions, to.get(), childFd); }
    const posix_spawn_file_actions_t* get() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
};

// Keeps the outcome of a test independent of the shell that runs it: BRISVANE_ variables reach a
// child only through the env argument. Proxy variables are matched in any case, so HTTP_PROXY and
// http_proxy are both dropped.
bool inheritedFromTestRun(const std::string& name) {
    if (name.rfind("BRISVANE_", 0) == 0) {
        return false;
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower != "http_proxy" && lower != "https_proxy" && lower != "all_proxy" && lower != "no_proxy";
}

std::vector<std::string> childEnvironment(const Environment& env) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry without '=' makes find return npos, and substr then yields the whole text as
        // the name.
        if (inheritedFromTestRun(text.substr(0, text.find('=')))) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : env) {
        entries.push_back(name);
        entries.back().append("=").append(value);
    }
    return entries;
}

pid_t spawn(const std::string& path, const std::vector<std::string>& args, const Environment& env,
            const SpawnActions& actions) {
    std::vector<std::string> argvStore;
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = childEnvironment(env);

    // These arrays point into the strings of argvStore and envStore, so neither store may change
    // between here and the posix_spawn call. Both arrays must end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(argvStore.size() + 1);
    for (std::string& arg : argvStore) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(envStore.size() + 1);
    for (std::string& entry : envStore) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    // posix_spawn returns its error number and need not set errno, which is why throwErrno is not
    // used here.
    if (failure != 0) {
        throw std::system_error(failure, std::generic_category(), "posix_spawn " + path);
    }
    return pid;
}

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, and death by
// SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

int waitBlocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throwErrno("waitpid");
        }
    }
    return decodeStatus(status);
}

// Waits up to timeout for the child to end; kills it after that.
int waitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, which leads to the short
        // sleep and another try.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return decodeStatus(status);
        }
        if (done < 0 && errno != EINTR) {
            throwErrno("waitpid");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // The child still has to be reaped after the signal. The result is usually 137, but a child
    // that ended just before the signal keeps its own status.
    return waitBlocking(pid);
}

// Time left as a poll timeout, at most one second per call: 15 s left gives 1000, 250 ms gives
// 250, and a deadline already passed gives 0. It is never negative, which poll would take as an
// endless wait.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

} // namespace

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args, const Environment& env,
                         std::chrono::milliseconds timeout) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    SpawnActions actions;
    actions.redirect(STDOUT_FILENO, out.write);
    actions.redirect(STDERR_FILENO, err.write);
    const pid_t pid = spawn(path, args, env, actions);
    // The parent's copies of the write ends must go, or the reads below would never report end of
    // file, even after the child has exited.
    out.write.reset();
    err.write.reset();

    ProgramResult result;
    const auto deadline = Clock::now() + timeout;
    bool timedOut = false;
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        if (Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        // poll skips a negative descriptor and leaves its revents at 0, so a stream that has
        // already closed can stay in the array.
        std::array<pollfd, 2> fds = {{{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), remainingMs(deadline)) < 0 && errno != EINTR) {
            ::kill(pid, SIGKILL);
            waitBlocking(pid);
            throwErrno("poll");
        }
        // Index i means the same stream in fds, readers and texts: 0 is stdout, 1 is stderr.
        // Serving both in one loop keeps the child from blocking on a full pipe while the parent
        // waits on the other.
        const std::array<Fd*, 2> readers = {&out.read, &err.read};
        const std::array<std::string*, 2> texts = {&result.out, &result.err};
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP counts as readable, because the read that returns 0 is what closes the
            // stream and lets the outer loop end.
            if (readers[i]->get() < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t got = ::read(readers[i]->get(), buffer.data(), buffer.size());
            if (got > 0) {
                texts[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                readers[i]->reset();
            }
        }
    }
    if (timedOut) {
        ::kill(pid, SIGKILL);
    }
    result.exitStatus = waitBlocking(pid);
    return result;
}

// Port 0 lets the system pick a free port, and getsockname then reads back which one. In Silent
// mode connections complete in the backlog but nobody accepts or answers them; otherwise the port
// is held without listening, so connections are refused.
LoopbackSocket::LoopbackSocket(Mode mode) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        throwErrno("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (mode == Mode::Silent && ::listen(m_fd, 16) != 0)) {
        // Saved first, since close may overwrite errno. The socket is closed by hand because the
        // destructor does not run when a constructor throws.
        const int failure = errno;
        ::close(m_fd);
        throw std::system_error(failure, std::generic_category(), "loopback socket");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    m_port = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
    ::close(m_fd);
}

std::string LoopbackSocket::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args, const Environment& env) {
    // Port 0 leaves the choice to the emulator, so parallel tests cannot clash; the real port is
    // learned from the line it prints.
    std::vector<std::string> fullArgs = {"--host", "127.0.0.1", "--port", "0", "--log-level", "error"};
    fullArgs.insert(fullArgs.end(), args.begin(), args.end());

    Pipe out = makePipe();
    SpawnActions actions;
    actions.redirect(STDOUT_FILENO, out.write);
    m_pid = spawn(BRISVANE_EMULATOR_PATH, fullArgs, env, actions);
    out.write.reset();

    // Until the line is read, a failure must not leave the child behind: the
    // destructor does not run for a constructor that throws.
    try {
        std::string line;
        const auto deadline = Clock::now() + kStartupTimeout;
        while (line.find('\n') == std::string::npos) {
            if (Clock::now() >= deadline) {
                throw std::runtime_error("the emulator printed no Listening line in time; output so far: " + line);
            }
            pollfd pfd{out.read.get(), POLLIN, 0};
            // A timeout and an interrupted poll both return to the top of the loop, where the
            // deadline decides whether to go on.
            if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) {
                continue;
            }
            std::array<char, 256> buffer{};
            const ssize_t got = ::read(out.read.get(), buffer.data(), buffer.size());
            if (got == 0) {
                const int status = waitOrKill(m_pid, kStopTimeout);
                // The child is reaped by now. Clearing m_pid keeps the catch block from signalling
                // a process id that the system may have given to another process.
                m_pid = -1;
                throw std::runtime_error("the emulator exited with status " + std::to_string(status) +
                                         " before listening; output: " + line);
            }
            if (got > 0) {
                line.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
        line.erase(line.find('\n'));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string prefix = "Listening on ";
        if (line.rfind(prefix, 0) != 0) {
            throw std::runtime_error("unexpected first line from the emulator: " + line);
        }
        m_url = line.substr(prefix.size());
    } catch (...) {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitBlocking(m_pid);
            m_pid = -1;
        }
        throw;
    }
    // Kept open: the service's stdout stays a working pipe for its whole life.
    m_stdout = out.read.release();
}

EmulatorProcess::~EmulatorProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Retries only on an interrupt and ignores other errors, since a destructor must not
        // throw.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
    }
}

// Asks for an orderly end with SIGTERM, which the destructor does not do. A second call finds
// m_pid at -1 and returns -1. The read end of stdout closes only after the child has ended, so
// late output does not meet a broken pipe.
int EmulatorProcess::stop() {
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    const int status = waitOrKill(m_pid, kStopTimeout);
    m_pid = -1;
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
    return status;
}

} // namespace BrisvaneEndToEnd
