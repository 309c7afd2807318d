#pragma once

#include <boost/process/child.hpp>
#include <boost/process/group.hpp>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace TestSupport {

// The program's path: name itself when it holds a slash, else the first match
// in PATH or in the system folders that a user's PATH often lacks (/usr/sbin).
// Throws when there is none.
std::string findExecutable(const std::string& name);

// A child process in a process group of its own, with stdin from /dev/null and
// stdout and stderr into files (POSIX). Stopping it also ends whatever it
// started in its group, so no server process outlives the program that
// started it.
class ChildProcess {
public:
    ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::filesystem::path& stdoutPath,
                 const std::filesystem::path& stderrPath);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;
    // Kills the group if it is still running.
    ~ChildProcess();

    // True until the child has exited.
    bool running();
    // Sends each signal in turn to the child, giving it grace to exit after
    // each, then kills its group and reaps it. Returns the exit status, or
    // 128 plus the signal that ended it.
    int stop(std::initializer_list<int> signals, std::chrono::milliseconds grace);
    // Waits up to timeout for the child to exit of itself; kills it after.
    int wait(std::chrono::milliseconds timeout);

private:
    bool waitForExit(std::chrono::milliseconds timeout);
    int killGroupAndReap();

    boost::process::group m_group;
    boost::process::child m_child;
    bool m_done = false;
    int m_status = -1;
};

// Runs the program to its end and returns what it printed, stdout then stderr.
std::string runAndCapture(const std::string& path, const std::vector<std::string>& args,
                          const std::filesystem::path& scratchDir);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool acceptsConnections(unsigned short port);

} // namespace TestSupport
