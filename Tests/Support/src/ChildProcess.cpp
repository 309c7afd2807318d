/*
 * Runs a program as the leader of its own process group, with its output sent to files, and sees
 * to it that the whole group is gone when the object is. The destructor, stop and wait all end in
 * killGroupAndReap, which stores the status and sets m_done; after that, stop and wait just return
 * the stored status. The free functions find a program, capture the output of a short run and
 * probe a port.
 */
#include <TestSupport/ChildProcess.h>
#include <TestSupport/ScratchFiles.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process/args.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace TestSupport {

namespace {

namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

// Boost.Process appends to an existing file; the child's output starts afresh.
const std::filesystem::path& fresh(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return path;
}

} // namespace

std::string findExecutable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0) {
            throw std::runtime_error(name + " is not an executable program");
        }
        return name;
    }
    std::vector<std::filesystem::path> folders = boost::this_process::path();
    // An empty entry would look in the working folder.
    std::erase_if(folders, [](const std::filesystem::path& folder) { return folder.empty(); });
    // These come last, so a program in PATH wins; daemons often live in the sbin folders, which an
    // ordinary user's PATH may lack.
    folders.insert(folders.end(), {"/usr/local/sbin", "/usr/sbin", "/sbin"});
    const std::filesystem::path found = bp::search_path(name, folders);
    if (found.empty()) {
        throw std::runtime_error(name + " was not found in PATH or /usr/sbin");
    }
    return found.string();
}

// The group of its own keeps a terminal's Ctrl-C to the program that started
// it, which then stops the server itself, and killing the group reaches every process
// the server started.
ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath)
    : m_child(bp::exe = path, bp::args = args, bp::std_in<bp::null, bp::std_out> fresh(stdoutPath).string(),
              bp::std_err > fresh(stderrPath).string(), m_group) {}

ChildProcess::~ChildProcess() {
    if (!m_done) {
        killGroupAndReap();
    }
}

bool ChildProcess::running() {
    std::error_code error;
    // An error from the query counts as not running, so the polling loops end instead of spinning.
    return !m_done && m_child.running(error) && !error;
}

// The child is checked before the clock, so even a zero timeout reports one that has already
// ended.
bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int ChildProcess::killGroupAndReap() {
    // The leader may have exited while others of its group still run.
    std::error_code ignored;
    m_group.terminate(ignored);
    // Detached so that the group object's destructor leaves the group alone from here on.
    m_group.detach();
    m_child.wait(ignored);
    m_done = true;
    const int status = m_child.native_exit_code();
    // The shell's convention: a child killed by SIGKILL (9) gives 137, one that called exit(3)
    // gives 3.
    m_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return m_status;
}

// Signals go to the leader alone, each followed by up to grace of waiting. Two signals with a
// grace of 2 s can thus take 4 s before the whole group is killed.
int ChildProcess::stop(std::initializer_list<int> signals, std::chrono::milliseconds grace) {
    if (m_done) {
        return m_status;
    }
    for (const int signal : signals) {
        if (!running()) {
            break;
        }
        ::kill(m_child.id(), signal);
        if (waitForExit(grace)) {
            break;
        }
    }
    return killGroupAndReap();
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_done) {
        return m_status;
    }
    // The result is not needed: a child that outlives the timeout is killed next, and its status
    // is then 137.
    waitForExit(timeout);
    return killGroupAndReap();
}

std::string runAndCapture(const std::string& path, const std::vector<std::string>& args,
                          const std::filesystem::path& scratchDir) {
    const std::filesystem::path out = scratchDir / "capture.out";
    const std::filesystem::path err = scratchDir / "capture.err";
    ChildProcess child(path, args, out, err);
    child.wait(std::chrono::seconds(10));
    // Read only after the child has been reaped. Standard output comes first and standard error
    // after it, not interleaved as printed.
    std::string text = readFile(out) + readFile(err);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::remove(err, ignored);
    return text;
}

bool acceptsConnections(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

} // namespace TestSupport
