/*
 * Starts child processes with their output sent to files, ends them, and has helpers that find a
 * program and probe loopback ports. A ChildProcess holds a positive pid until its child is reaped
 * and -1 afterwards. Its destructor, stop and wait all end in killGroupAndReap, which kills the
 * whole group before it reaps the leader. Until then running() only peeks at the child's state, so
 * it can be asked repeatedly.
 */
#include "Process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace SideBySide {

namespace {

using Clock = std::chrono::steady_clock;

// Call it straight after the failing call, as other calls in between may overwrite errno.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Follows the shell's convention: an exit code is returned as it is, and death by a signal gives
// 128 plus its number, so SIGKILL (9) gives 137. A child that itself exits with 137 looks the
// same.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Owns the two C structures that posix_spawn reads, and must outlive that call. The constructor
// releases what it has initialised before it throws, because the destructor does not run for an
// object whose constructor failed.
class SpawnSetup {
public:
    SpawnSetup(const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath) {
        if (::posix_spawn_file_actions_init(&m_actions) != 0) {
            throw std::runtime_error("posix_spawn_file_actions_init failed");
        }
        if (::posix_spawnattr_init(&m_attributes) != 0) {
            ::posix_spawn_file_actions_destroy(&m_actions);
            throw std::runtime_error("posix_spawnattr_init failed");
        }
        // These are open flags; the permissions are the 0600 below. O_TRUNC drops what an earlier
        // child left in the same file. Standard input is /dev/null, so a child that reads it gets
        // end of file instead of waiting on the terminal. Process group 0 means a new group whose
        // id is the child's pid, which killGroupAndReap relies on.
        const int mode = O_WRONLY | O_CREAT | O_TRUNC;
        if (::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
            ::posix_spawn_file_actions_addopen(&m_actions, STDOUT_FILENO, stdoutPath.c_str(), mode, 0600) != 0 ||
            ::posix_spawn_file_actions_addopen(&m_actions, STDERR_FILENO, stderrPath.c_str(), mode, 0600) != 0 ||
            // Group of its own: a terminal's Ctrl-C reaches only the benchmark,
            // which then stops the server itself, and killing the group reaches
            // every process the server started.
            ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETPGROUP) != 0 ||
            ::posix_spawnattr_setpgroup(&m_attributes, 0) != 0) {
            ::posix_spawnattr_destroy(&m_attributes);
            ::posix_spawn_file_actions_destroy(&m_actions);
            throw std::runtime_error("posix_spawn set-up failed");
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    SpawnSetup(SpawnSetup&&) = delete;
    SpawnSetup& operator=(SpawnSetup&&) = delete;
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&m_attributes);
        ::posix_spawn_file_actions_destroy(&m_actions);
    }

    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
};

// The benchmark's environment; without BRISVANE_* variables when asked, so
// that a developer's shell cannot, say, make the emulator demand a token.
std::vector<std::string> childEnvironment(bool keepBrisvaneEnvironment) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // rfind from position 0 can match only at the start: "BRISVANE_X=1" is dropped, while
        // "MY_BRISVANE_X=1" is kept.
        if (keepBrisvaneEnvironment || text.rfind("BRISVANE_", 0) != 0) {
            entries.push_back(text);
        }
    }
    return entries;
}

// Builds the null-terminated array that argv and envp need. The pointers lead into texts, so its
// strings must neither change nor go away while the result is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Takes the port in host byte order. Port 0 makes bind choose a free one.
sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Closes its descriptor on every way out, exceptions included. SOCK_CLOEXEC keeps the descriptor
// out of programs started meanwhile.
class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0) {
            throwErrno("socket");
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&&) = delete;
    Socket& operator=(Socket&&) = delete;
    ~Socket() { ::close(m_fd); }

    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// A name with a slash is taken as a path and not searched for. Any other name is looked up in
// PATH's order first, then in the system folders, and the first hit wins.
std::string findExecutable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0) {
            throw std::runtime_error(name + " is not an executable program");
        }
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path == nullptr ? std::string() : std::string(path);
    folders += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        // Empty entries are skipped rather than read as the current folder. An unset PATH gives
        // one too, as the list then starts with a colon.
        if (folder.empty()) {
            continue;
        }
        std::string candidate = folder;
        candidate.append("/").append(name);
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " was not found in PATH or /usr/sbin");
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath,
                           bool keepBrisvaneEnvironment) {
    const SpawnSetup setup(stdoutPath, stderrPath);
    std::vector<std::string> argvStore{path};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = childEnvironment(keepBrisvaneEnvironment);
    // Both stores must be complete by now: adding a string later could move the texts that these
    // pointers lead to.
    const std::vector<char*> argv = pointers(argvStore);
    const std::vector<char*> envp = pointers(envStore);
    const int failure =
        ::posix_spawn(&m_pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
    // posix_spawn returns its error number instead of reporting it through errno, so throwErrno
    // does not fit here.
    if (failure != 0) {
        m_pid = -1;
        throw std::system_error(failure, std::generic_category(), "posix_spawn " + path);
    }
}

ChildProcess::~ChildProcess() {
    // After stop or wait the pid is -1 and nothing is left to do. The check also matters because
    // group 0 would mean the benchmark's own group.
    if (m_pid > 0) {
        killGroupAndReap();
    }
}

bool ChildProcess::running() const {
    if (m_pid <= 0) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped, so its process group id cannot
    // be reused before the group is killed.
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    // waitid also succeeds when the child has not exited yet; si_pid is then 0, which the zeroed
    // info makes certain.
    return info.si_pid == 0;
}

// Polls every 5 ms without reaping, and can overrun by about one sleep: with 12 ms it checks at
// roughly 0, 5, 10 and 15 ms, then gives up. A timeout of zero still checks once.
bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Needs a positive m_pid. SIGKILL does not alter the status of a leader that has already exited,
// so a clean exit still gives 0.
int ChildProcess::killGroupAndReap() {
    // The leader may have exited while others of its group still run.
    ::killpg(m_pid, SIGKILL);
    int status = 0;
    // A signal handler can interrupt the wait, which is then repeated. On any other error there is
    // no status to read, so the earlier m_status is returned.
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            m_pid = -1;
            return m_status;
        }
    }
    m_pid = -1;
    m_status = decodeStatus(status);
    return m_status;
}

// Each signal gets the full grace period, so two signals with 2 s each can take about 4 s before
// the group is killed. They go to the leader alone, which can then shut its own workers down in
// order. Once the child is reaped, further calls return the stored status.
int ChildProcess::stop(std::initializer_list<int> signals, std::chrono::milliseconds grace) {
    if (m_pid <= 0) {
        return m_status;
    }
    for (const int signal : signals) {
        if (!running()) {
            break;
        }
        ::kill(m_pid, signal);
        if (waitForExit(grace)) {
            break;
        }
    }
    return killGroupAndReap();
}

// A child still running at the timeout is killed, which normally shows as 137. One that ended in
// time keeps its own status.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return m_status;
    }
    waitForExit(timeout);
    return killGroupAndReap();
}

// Returns all of standard output followed by all of standard error, not interleaved as written.
// The exit status is dropped. The file names are fixed, so calls that overlap need different
// scratch folders.
std::string runAndCapture(const std::string& path, const std::vector<std::string>& args,
                          const std::filesystem::path& scratchDir) {
    const std::filesystem::path out = scratchDir / "capture.out";
    const std::filesystem::path err = scratchDir / "capture.err";
    ChildProcess child(path, args, out, err);
    child.wait(std::chrono::seconds(10));
    std::string text = readFile(out) + readFile(err);
    // With an error code, a failed removal does not throw and the captured text is still returned.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::remove(err, ignored);
    return text;
}

// Binds to port 0, so the kernel picks, and reads the choice back with getsockname. The socket
// closes on return, which frees the port for the server that is to use it.
unsigned short pickFreeLoopbackPort() {
    const Socket socket;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwErrno("binding a loopback port");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    return ntohs(address.sin_port);
}

// False means that the connection failed, as it does when nothing listens there; failing to create
// a socket throws instead. A connection that succeeds is closed at once, without sending anything.
bool acceptsConnections(unsigned short port) {
    const Socket socket;
    const sockaddr_in address = loopback(port);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace SideBySide
