/*
 * Counts held bytes against a limit without a lock: reserve adds to a shared atomic counter, and
 * the handle it returns takes the same amount off when its last copy goes.
 */
#include "MemoryBudget.h"

#include <algorithm>
#include <utility>

namespace BrisvaneEmulator {

namespace {

class Reservation {
public:
    Reservation(std::shared_ptr<std::atomic<std::size_t>> held, std::size_t bytes)
        : m_held(std::move(held)), m_bytes(bytes) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    Reservation(Reservation&&) = delete;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() { *m_held -= m_bytes; }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_held;
    std::size_t m_bytes;
};

} // namespace

std::shared_ptr<const void> MemoryBudget::reserve(std::size_t bytes) const {
    // More than the whole budget holds all of it, and so fits only alone.
    bytes = std::min(bytes, m_limit);
    std::size_t held = m_held->load();
    // A failed exchange reloads held, so the check runs again on the current count.
    do {
        // Subtracting avoids an overflowing sum, as bytes is at most m_limit by now. With a limit
        // of 100 and 70 held, 30 fits and 31 does not.
        if (held > m_limit - bytes) {
            return nullptr;
        }
    } while (!m_held->compare_exchange_weak(held, held + bytes));
    // If the allocation throws, no Reservation exists to give the bytes back, so they are taken
    // off here.
    try {
        return std::make_shared<const Reservation>(m_held, bytes);
    } catch (...) {
        *m_held -= bytes;
        throw;
    }
}

} // namespace BrisvaneEmulator
