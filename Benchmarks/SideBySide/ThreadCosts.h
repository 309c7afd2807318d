#pragma once

#include <cstdint>

namespace SideBySide {

// What operations cost the thread that ran them, on average.
struct OperationCosts {
    // Heap allocations, through any library of the process.
    double allocations = 0;
    // Minor page faults: pages the kernel had to map in without reading them
    // from disk, mostly fresh heap memory touched for the first time.
    double minorFaults = 0;
};

// Counts the calling thread's allocations and minor page faults from its
// construction on. Must be read on the thread that made it.
class ThreadCostMeter {
public:
    ThreadCostMeter();

    OperationCosts perOperation(std::uint64_t operations) const;

private:
    std::uint64_t m_allocations;
    std::uint64_t m_minorFaults;
};

} // namespace SideBySide
