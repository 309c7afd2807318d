#pragma once

#include "ThreadCosts.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace SideBySide {

struct ThreadClients;

// What one slice achieved: operations completed by all threads together over
// the slice's real time, from the first thread's start to the last one's end.
struct SliceResult {
    std::uint64_t operations = 0;
    double seconds = 0;
    // What the kernel did for the threads over their part of the slice.
    KernelCounts kernel;
    double rate() const { return seconds > 0 ? static_cast<double>(operations) / seconds : 0; }
};

// Threads that run one operation over and over for a slice of time. They live
// as long as the pool, and so do each one's clients, so that
// connections stay open from one slice to the next. All threads start a slice
// together and stop at one flag; the in-flight operation of each is finished
// and counted.
class WorkerPool {
public:
    // Runs one operation; throws to report a wrong outcome, which ends the
    // slice for every thread.
    using Task = std::function<void(ThreadClients&)>;
    using ClientFactory = std::function<std::unique_ptr<ThreadClients>()>;

    WorkerPool(unsigned threads, const ClientFactory& makeClient);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    WorkerPool(WorkerPool&&) = delete;
    WorkerPool& operator=(WorkerPool&&) = delete;
    ~WorkerPool();

    // Each thread completes at least minimumOperations, however short the
    // slice. Rethrows what the first failing operation threw.
    SliceResult run(const Task& task, std::chrono::milliseconds length, std::uint64_t minimumOperations = 1);

private:
    using Clock = std::chrono::steady_clock;

    struct ThreadResult {
        std::uint64_t operations = 0;
        Clock::time_point start;
        Clock::time_point end;
        KernelCounts kernel;
    };

    void work(std::size_t index);
    void fail(std::exception_ptr error);
    void quit();

    std::vector<std::unique_ptr<ThreadClients>> m_clients;
    std::vector<ThreadResult> m_results;
    std::barrier<> m_start;
    std::barrier<> m_end;
    std::atomic<bool> m_stop{false};
    // Written by the driving thread only before the start barrier, which
    // publishes them to the workers.
    bool m_quit = false;
    const Task* m_task = nullptr;
    std::uint64_t m_minimumOperations = 1;
    std::mutex m_failureMutex;
    std::exception_ptr m_failure;
    std::vector<std::thread> m_threads;
};

} // namespace SideBySide
