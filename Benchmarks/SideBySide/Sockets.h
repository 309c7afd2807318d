#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace SideBySide {

// The TCP connections this process holds open now (Linux: the established
// entries of /proc/self/net/tcp and tcp6 among its descriptors).
std::size_t openSockets();

// Samples openSockets() on a thread of its own, every 20 ms, until stopped,
// for the most open at once.
class SocketSampler {
public:
    SocketSampler();
    SocketSampler(const SocketSampler&) = delete;
    SocketSampler& operator=(const SocketSampler&) = delete;
    SocketSampler(SocketSampler&&) = delete;
    SocketSampler& operator=(SocketSampler&&) = delete;
    ~SocketSampler();

    // The most sockets seen; samples no more.
    std::size_t stop();

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_most{0};
    std::thread m_sampler;
};

} // namespace SideBySide
