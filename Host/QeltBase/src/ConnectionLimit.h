#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace Qelt::detail {

// The client's bound on connections in use at once: a transfer holds a slot
// for as long as it runs, and a caller beyond the bound waits for one within
// its own deadline. A free slot is taken without a lock; only a caller that
// has to wait, and whoever frees a slot while one waits, takes the mutex.
class ConnectionLimit {
public:
    enum class Wait { Granted, TimedOut, Cancelled };

    explicit ConnectionLimit(std::size_t slots);
    ConnectionLimit(const ConnectionLimit&) = delete;
    ConnectionLimit& operator=(const ConnectionLimit&) = delete;
    ConnectionLimit(ConnectionLimit&&) = delete;
    ConnectionLimit& operator=(ConnectionLimit&&) = delete;
    ~ConnectionLimit() = default;

    std::size_t slots() const { return m_slots; }

    // A slot, or none by the deadline or once the token is stopped. A
    // granted slot is given back with release().
    Wait acquire(std::chrono::steady_clock::time_point deadline, const std::stop_token& cancellation);
    void release() noexcept;

private:
    bool tryTake() noexcept;

    const std::size_t m_slots;
    std::atomic<std::size_t> m_free;
    std::atomic<std::size_t> m_waiting{0};
    std::mutex m_mutex;
    std::condition_variable_any m_freed;
};

// Holds a granted slot and gives it back on every path.
class ConnectionSlot {
public:
    explicit ConnectionSlot(ConnectionLimit& limit) noexcept : m_limit(limit) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot(ConnectionSlot&&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() { m_limit.release(); }

private:
    ConnectionLimit& m_limit;
};

} // namespace Qelt::detail
