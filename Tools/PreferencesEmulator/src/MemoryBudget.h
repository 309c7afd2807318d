#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace BrisvaneEmulator {

// Bytes that answers waiting to be sent may hold together. A client can ask
// for a large answer and then read none of it; with a budget shared by all
// connections, any number of such clients holds no more than the budget.
// Thread-safe.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : m_limit(bytes) {}

    // Holds bytes of the budget until the handle is dropped, which may be
    // after the budget itself is gone; none when they do not fit beside what
    // is held already. More bytes than the whole budget are granted only
    // while nothing else is held, and then hold all of it: such an answer
    // is still sent, one at a time, never refused for good.
    std::shared_ptr<const void> reserve(std::size_t bytes) const;

    std::size_t limit() const { return m_limit; }
    std::size_t held() const { return m_held->load(); }

private:
    const std::size_t m_limit;
    // Shared with the reservations, which give their bytes back to it.
    std::shared_ptr<std::atomic<std::size_t>> m_held = std::make_shared<std::atomic<std::size_t>>(0);
};

} // namespace BrisvaneEmulator
