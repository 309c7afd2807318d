#include "Sockets.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>

namespace SideBySide {

std::size_t openSockets() {
    // The inodes of this process's sockets, then those of them that are TCP
    // connections: libcurl also holds socket pairs of its own to wake its
    // waits, which are no connections.
    std::unordered_set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable; // a descriptor closed while listed
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).native();
        if (target.starts_with("socket:[") && target.ends_with("]")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::size_t connections = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string column;
            std::string state;
            std::string inode;
            for (int i = 0; i < 10 && fields >> column; ++i) {
                if (i == 3) {
                    state = column;
                }
                inode = column;
            }
            if (state == "01" && inodes.contains(inode)) { // ESTABLISHED
                ++connections;
            }
        }
    }
    return connections;
}

SocketSampler::SocketSampler()
    : m_sampler([this] {
          while (!m_stop) {
              m_most = std::max(m_most.load(), openSockets());
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}

SocketSampler::~SocketSampler() {
    stop();
}

std::size_t SocketSampler::stop() {
    m_stop = true;
    if (m_sampler.joinable()) {
        m_sampler.join();
    }
    return m_most;
}

} // namespace SideBySide
