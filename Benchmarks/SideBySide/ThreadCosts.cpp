/*
 * Reads per-thread totals from getrusage, the allocation counter and a perf event, and turns
 * differences between them into costs. ThreadCostMeter keeps the totals at its construction and
 * divides the growth since then by the operations. ThreadKernelCounter hands out raw totals, which
 * callers subtract for one stretch of work and add up over threads. A futex count that cannot be
 * had stays empty through both steps instead of passing for zero.
 */
#include "ThreadCosts.h"

#include "AllocationCounter.h"

#include <cerrno>
#include <fstream>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace SideBySide {

namespace {

rusage threadUsage() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) {
        throw std::system_error(errno, std::generic_category(), "getrusage");
    }
    return usage;
}

std::uint64_t threadMinorFaults() {
    return static_cast<std::uint64_t>(threadUsage().ru_minflt);
}

// The perf event number of the futex system call's entry, from tracefs where
// it is mounted, else from debugfs; nothing when neither shows it.
std::optional<std::uint64_t> futexTracepoint() {
    for (const char* file : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                             "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
        std::ifstream text(file);
        std::uint64_t id = 0;
        // A file that is missing or may not be read fails this extraction too, so the next path
        // gets its turn.
        if (text >> id) {
            return id;
        }
    }
    return std::nullopt;
}

// A counting perf event on the futex tracepoint for the calling thread and
// the threads it starts from now on; -1 where there is none.
int openFutexCounter() {
    // Looked up once per process, on the first call; a lookup that found nothing is kept as well.
    static const std::optional<std::uint64_t> tracepoint = futexTracepoint();
    if (!tracepoint) {
        return -1;
    }
    // The zeroed fields matter: the event starts enabled, and a read gives a single 64-bit count,
    // the size that read() expects.
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_TRACEPOINT;
    attributes.size = sizeof attributes;
    attributes.config = *tracepoint;
    attributes.inherit = 1;
    // Pid 0 with CPU -1 follows the calling thread on whichever core it runs. A refused call gives
    // -1, the same as no tracepoint.
    return static_cast<int>(::syscall(SYS_perf_event_open, &attributes, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// One empty operand empties the sum, so a total over threads is either complete or absent.
std::optional<std::uint64_t> plus(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    return a && b ? std::optional(*a + *b) : std::nullopt;
}

} // namespace

ThreadCostMeter::ThreadCostMeter() : m_allocations(threadAllocations()), m_minorFaults(threadMinorFaults()) {}

OperationCosts ThreadCostMeter::perOperation(std::uint64_t operations) const {
    const std::uint64_t minorFaults = threadMinorFaults();
    const std::uint64_t allocations = threadAllocations();
    // Avoids dividing by zero. Otherwise 3,000 more allocations over 1,000 operations give 3.0.
    if (operations == 0) {
        return {};
    }
    const auto count = static_cast<double>(operations);
    return {static_cast<double>(allocations - m_allocations) / count,
            static_cast<double>(minorFaults - m_minorFaults) / count};
}

KernelCounts& KernelCounts::operator+=(const KernelCounts& other) {
    futexCalls = plus(futexCalls, other.futexCalls);
    minorFaults += other.minorFaults;
    voluntarySwitches += other.voluntarySwitches;
    return *this;
}

KernelCounts KernelCounts::operator-(const KernelCounts& earlier) const {
    return {futexCalls && earlier.futexCalls ? std::optional(*futexCalls - *earlier.futexCalls) : std::nullopt,
            minorFaults - earlier.minorFaults, voluntarySwitches - earlier.voluntarySwitches};
}

ThreadKernelCounter::ThreadKernelCounter() : m_futexCounter(openFutexCounter()) {}

ThreadKernelCounter::~ThreadKernelCounter() {
    if (m_futexCounter >= 0) {
        ::close(m_futexCounter);
    }
}

KernelCounts ThreadKernelCounter::read() const {
    const rusage usage = threadUsage();
    KernelCounts counts{std::nullopt, static_cast<std::uint64_t>(usage.ru_minflt),
                        static_cast<std::uint64_t>(usage.ru_nvcsw)};
    std::uint64_t futexCalls = 0;
    if (m_futexCounter >= 0 && ::read(m_futexCounter, &futexCalls, sizeof futexCalls) == sizeof futexCalls) {
        counts.futexCalls = futexCalls;
    }
    return counts;
}

} // namespace SideBySide
