#pragma once

#include <cstdint>
#include <optional>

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

// What the kernel did for a thread, in total since some point.
struct KernelCounts {
    // Futex system calls, the waits and wakes behind contended locks and
    // condition variables; nothing where the kernel does not let them be
    // counted.
    std::optional<std::uint64_t> futexCalls = 0;
    std::uint64_t minorFaults = 0;
    // The thread gave up its core to wait, for I/O or a lock.
    std::uint64_t voluntarySwitches = 0;

    KernelCounts& operator+=(const KernelCounts& other);
    KernelCounts operator-(const KernelCounts& earlier) const;
};

// Counts the kernel's work for the thread that makes it: minor page faults
// and voluntary context switches from getrusage(RUSAGE_THREAD), and futex
// calls through a perf counter on the syscalls:sys_enter_futex tracepoint
// (which also counts the threads this one starts later). Without tracefs or
// leave to open perf counters (a container, say) the futex calls are not
// counted. Must be read on the thread that made it.
class ThreadKernelCounter {
public:
    ThreadKernelCounter();
    ThreadKernelCounter(const ThreadKernelCounter&) = delete;
    ThreadKernelCounter& operator=(const ThreadKernelCounter&) = delete;
    ThreadKernelCounter(ThreadKernelCounter&&) = delete;
    ThreadKernelCounter& operator=(ThreadKernelCounter&&) = delete;
    ~ThreadKernelCounter();

    // The thread's counts since it started; futex calls since construction.
    KernelCounts read() const;

private:
    int m_futexCounter = -1;
};

} // namespace SideBySide
