/*
 * Charges a thread's allocations and minor page faults to its operations by subtracting the totals
 * read at construction from those read later, then dividing by the number of operations.
 */
#include "ThreadCosts.h"

#include "AllocationCounter.h"

#include <cerrno>
#include <sys/resource.h>
#include <system_error>

namespace SideBySide {

namespace {

std::uint64_t threadMinorFaults() {
    // RUSAGE_THREAD leaves out what other threads of the process cause.
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) {
        throw std::system_error(errno, std::generic_category(), "getrusage");
    }
    return static_cast<std::uint64_t>(usage.ru_minflt);
}

} // namespace

ThreadCostMeter::ThreadCostMeter() : m_allocations(threadAllocations()), m_minorFaults(threadMinorFaults()) {}

OperationCosts ThreadCostMeter::perOperation(std::uint64_t operations) const {
    const std::uint64_t minorFaults = threadMinorFaults();
    const std::uint64_t allocations = threadAllocations();
    // No operations gives zero costs instead of a division by zero.
    if (operations == 0) {
        return {};
    }
    const auto count = static_cast<double>(operations);
    return {static_cast<double>(allocations - m_allocations) / count,
            static_cast<double>(minorFaults - m_minorFaults) / count};
}

} // namespace SideBySide
