#include "ConnectionLimit.h"

#include <algorithm>

namespace Qelt::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline "never" is waited for in a form the platform's timed wait can
// take without overflowing.
Clock::time_point waitableDeadline(Clock::time_point deadline) {
    const auto now = Clock::now();
    const auto farthest = std::chrono::hours(24 * 365);
    return deadline - now > farthest ? now + farthest : deadline;
}

} // namespace

ConnectionLimit::ConnectionLimit(std::size_t slots) : m_slots(slots), m_free(slots) {}

bool ConnectionLimit::tryTake() noexcept {
    std::size_t free = m_free.load();
    while (free > 0) {
        if (m_free.compare_exchange_weak(free, free - 1)) {
            return true;
        }
    }
    return false;
}

ConnectionLimit::Wait ConnectionLimit::acquire(Clock::time_point deadline, const std::stop_token& cancellation) {
    if (cancellation.stop_requested()) {
        return Wait::Cancelled;
    }
    if (tryTake()) {
        return Wait::Granted;
    }
    std::unique_lock lock(m_mutex);
    // Counted before the slot is looked for again, so that a release after
    // that look sees a waiter to wake.
    ++m_waiting;
    const bool granted =
        m_freed.wait_until(lock, cancellation, waitableDeadline(deadline), [this] { return tryTake(); });
    --m_waiting;
    if (granted) {
        return Wait::Granted;
    }
    return cancellation.stop_requested() ? Wait::Cancelled : Wait::TimedOut;
}

void ConnectionLimit::release() noexcept {
    ++m_free;
    if (m_waiting.load() > 0) {
        const std::lock_guard lock(m_mutex);
        m_freed.notify_one();
    }
}

} // namespace Qelt::detail
