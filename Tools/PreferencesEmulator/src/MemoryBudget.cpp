#include "MemoryBudget.h"

#include <utility>

namespace BrisvaneEmulator {

namespace {

class Reservation {
public:
    Reservation(std::shared_ptr<MemoryBudget> budget, std::atomic<std::size_t>& held, std::size_t bytes)
        : m_budget(std::move(budget)), m_held(held), m_bytes(bytes) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    Reservation(Reservation&&) = delete;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() { m_held -= m_bytes; }

private:
    std::shared_ptr<MemoryBudget> m_budget; // keeps m_held alive
    std::atomic<std::size_t>& m_held;
    std::size_t m_bytes;
};

} // namespace

std::shared_ptr<const void> MemoryBudget::reserve(std::size_t bytes) {
    std::size_t held = m_held.load();
    do {
        if (bytes > m_limit || held > m_limit - bytes) {
            return nullptr;
        }
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    try {
        return std::make_shared<const Reservation>(shared_from_this(), m_held, bytes);
    } catch (...) {
        m_held -= bytes;
        throw;
    }
}

} // namespace BrisvaneEmulator
