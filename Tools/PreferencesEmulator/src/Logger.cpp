#include "Logger.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <algorithm>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace BrisvaneEmulator {

namespace {

// How long the logger's end waits for its writer to finish.
constexpr auto shutdownWait = std::chrono::seconds(1);

// Straight to the descriptor (or handle), not through the C library's
// stream: a write stuck there must not hold a lock that anything else in the
// process, such as its exit, would wait for.
void writeToStandardError(std::string_view text) {
#ifdef _WIN32
    // As the C library's text mode would: Windows tools expect CR LF.
    std::string crlf;
    crlf.reserve(text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    const char* data = crlf.data();
    std::size_t left = crlf.size();
    while (left > 0 && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1U << 20U));
        if (::WriteFile(handle, data, chunk, &written, nullptr) == 0 || written == 0) {
            return;
        }
        data += written;
        left -= written;
    }
#else
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return; // nowhere to write to: the lines are lost, nothing else
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
#endif
}

std::string droppedNote(std::uint64_t dropped) {
    return std::to_string(dropped) + (dropped == 1 ? " log line dropped" : " log lines dropped");
}

} // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    if (text == "off") {
        return LogLevel::Off;
    }
    if (text == "error") {
        return LogLevel::Error;
    }
    if (text == "info") {
        return LogLevel::Info;
    }
    if (text == "debug") {
        return LogLevel::Debug;
    }
    return std::nullopt;
}

struct Logger::Queue {
    Queue(Sink sinkToUse, std::size_t capacity) : sink(std::move(sinkToUse)), capacityBytes(capacity) {}

    void push(std::string line) {
        queuedBytes += line.size() + 1;
        lines.push_back(std::move(line));
        ++accepted;
    }

    // The writer thread's loop: takes everything queued at once, writes it
    // without holding the lock, and repeats until asked to stop and empty.
    static void drain(const std::shared_ptr<Queue>& queue) {
        std::unique_lock lock(queue->mutex);
        for (;;) {
            queue->wake.wait(lock, [&queue] { return queue->stopping || !queue->lines.empty(); });
            if (queue->lines.empty()) {
                break;
            }
            std::deque<std::string> batch;
            batch.swap(queue->lines);
            queue->queuedBytes = 0;
            lock.unlock();
            std::string text;
            for (const std::string& line : batch) {
                text += line;
                text += '\n';
            }
            try {
                queue->sink(text);
            } catch (const std::exception&) {
                // A failing sink loses these lines; logging goes on.
            }
            lock.lock();
            queue->written += batch.size();
            queue->changed.notify_all();
        }
        queue->finished = true;
        queue->changed.notify_all();
    }

    const Sink sink;
    const std::size_t capacityBytes;
    std::mutex mutex;
    std::condition_variable wake;    // lines to write, or time to stop
    std::condition_variable changed; // lines written, or the writer finished
    std::deque<std::string> lines;
    std::size_t queuedBytes = 0;
    std::uint64_t dropped = 0;  // since the last note about it
    std::uint64_t accepted = 0; // lines queued, ever
    std::uint64_t written = 0;  // lines the sink has taken, ever
    bool stopping = false;
    bool finished = false;
};

Logger::Logger(LogLevel level) : Logger(level, writeToStandardError) {}

Logger::Logger(LogLevel level, Sink sink, std::size_t capacityBytes) : m_level(level) {
    if (level == LogLevel::Off) {
        return;
    }
    m_queue = std::make_shared<Queue>(std::move(sink), capacityBytes);
    m_writer = std::thread(&Queue::drain, m_queue);
}

Logger::~Logger() {
    if (!m_writer.joinable()) {
        return;
    }
    std::unique_lock lock(m_queue->mutex);
    if (m_queue->dropped > 0) {
        m_queue->push(droppedNote(m_queue->dropped));
        m_queue->dropped = 0;
    }
    m_queue->stopping = true;
    m_queue->wake.notify_one();
    const bool finished =
        m_queue->changed.wait_for(lock, shutdownWait, [queue = m_queue.get()] { return queue->finished; });
    lock.unlock();
    if (finished) {
        m_writer.join();
    } else {
        m_writer.detach(); // it holds its own share of the queue
    }
}

void Logger::log(LogLevel level, std::string_view line) const {
    if (!enabled(level)) {
        return;
    }
    Queue& queue = *m_queue;
    const std::lock_guard lock(queue.mutex);
    std::string note;
    if (queue.dropped > 0) {
        note = droppedNote(queue.dropped);
    }
    const std::size_t needed = line.size() + 1 + (note.empty() ? 0 : note.size() + 1);
    if (queue.queuedBytes + needed > queue.capacityBytes) {
        ++queue.dropped;
        return;
    }
    if (!note.empty()) {
        queue.push(std::move(note));
        queue.dropped = 0;
    }
    queue.push(std::string(line));
    queue.wake.notify_one();
}

bool Logger::flush(std::chrono::milliseconds timeout) const {
    if (!m_queue) {
        return true;
    }
    std::unique_lock lock(m_queue->mutex);
    return m_queue->changed.wait_for(
        lock, timeout, [queue = m_queue.get()] { return queue->written == queue->accepted || queue->finished; });
}

} // namespace BrisvaneEmulator
