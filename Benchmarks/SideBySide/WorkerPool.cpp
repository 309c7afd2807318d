/*
 * Runs slices by passing the driving thread and the workers through two barriers. run() sets the
 * task and limits, joins the start barrier, sleeps, raises the stop flag and joins the end
 * barrier, after which the workers' results are its to read. Between slices the workers wait at
 * the start barrier, which is also where quit() releases them to end.
 */
#include "WorkerPool.h"

#include "Clients.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace SideBySide {

// Each barrier counts the driving thread too: 4 threads make 5 arrivals.
WorkerPool::WorkerPool(unsigned threads, const ClientFactory& makeClient)
    : m_results(threads), m_start(static_cast<std::ptrdiff_t>(threads) + 1),
      m_end(static_cast<std::ptrdiff_t>(threads) + 1) {
    m_clients.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        m_clients.push_back(makeClient());
    }
    m_threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            m_threads.emplace_back(&WorkerPool::work, this, i);
        }
    } catch (...) {
        // The threads that did start are waiting for a full start barrier.
        for (std::size_t i = m_threads.size(); i < threads; ++i) {
            // If the third of 4 threads fails to start, two drops, the two waiting workers and
            // quit() make up the 5 arrivals.
            m_start.arrive_and_drop();
        }
        quit();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    quit();
}

// Call only between slices: the workers see m_quit just after the start barrier and return without
// arriving at the end one.
void WorkerPool::quit() {
    m_quit = true;
    m_start.arrive_and_wait();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
}

void WorkerPool::fail(std::exception_ptr error) {
    {
        const std::lock_guard lock(m_failureMutex);
        if (!m_failure) {
            m_failure = std::move(error);
        }
    }
    m_stop.store(true, std::memory_order_relaxed);
}

void WorkerPool::work(std::size_t index) {
    ThreadClients& clients = *m_clients[index];
    // Made here because it counts the thread that constructs it.
    const ThreadKernelCounter kernel;
    for (;;) {
        m_start.arrive_and_wait();
        if (m_quit) {
            return;
        }
        ThreadResult result;
        result.start = Clock::now();
        try {
            // Read inside the barriers, whose waits are the pool's and not
            // the operations'.
            const KernelCounts before = kernel.read();
            // With a minimum of 2, a stop raised during the first operation still lets the second
            // run.
            while (result.operations < m_minimumOperations || !m_stop.load(std::memory_order_relaxed)) {
                (*m_task)(clients);
                ++result.operations;
            }
            result.kernel = kernel.read() - before;
        } catch (...) {
            fail(std::current_exception());
        }
        result.end = Clock::now();
        m_results[index] = result;
        // Reached after a failure too, or run() would wait forever.
        m_end.arrive_and_wait();
    }
}

SliceResult WorkerPool::run(const Task& task, std::chrono::milliseconds length, std::uint64_t minimumOperations) {
    m_task = &task;
    m_minimumOperations = minimumOperations;
    // Cleared before the barrier; left set from the last slice, it would end this one at the
    // minimum.
    m_stop.store(false, std::memory_order_relaxed);
    m_start.arrive_and_wait();
    std::this_thread::sleep_for(length);
    m_stop.store(true, std::memory_order_relaxed);
    m_end.arrive_and_wait();

    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
    SliceResult slice;
    auto first = Clock::time_point::max();
    auto last = Clock::time_point::min();
    for (const ThreadResult& result : m_results) {
        slice.operations += result.operations;
        slice.kernel += result.kernel;
        first = std::min(first, result.start);
        last = std::max(last, result.end);
    }
    slice.seconds = std::chrono::duration<double>(last - first).count();
    return slice;
}

} // namespace SideBySide
