#include <Qelt/AppLogMgr.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Qelt {

namespace {

// One entry is one line: line breaks inside the text are written as visible
// escapes so that a text cannot end its entry early and forge another one.
std::string formatLine(AppLogInforTypes type, const std::string& text) {
    std::string line = "[";
    switch (type) {
    case AppLogInforTypes::Debug:
    case AppLogInforTypes::Info:
    case AppLogInforTypes::Warning:
    case AppLogInforTypes::Error:
        line += toString(type);
        break;
    default:
        line += std::to_string(static_cast<std::int32_t>(type));
        break;
    }
    line += "] ";
    line.reserve(line.size() + text.size() + 1);
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

void writeToStandardError(AppLogInforTypes type, const std::string& text) {
    // A single write of the whole line, made under the log's lock.
    std::cerr << formatLine(type, text) << std::flush;
}

using Clock = std::chrono::steady_clock;

// The entries of a run written as they are; the ones after them are counted.
constexpr std::uint64_t kEntriesWrittenInARow = 10;

// How long a count may be held before it is written.
constexpr Clock::duration kLongestHeldCount = std::chrono::seconds(1);

// On Windows the DLL's statics are destroyed at DLL_PROCESS_DETACH, after
// ExitProcess has ended every other thread wherever it was; elsewhere exit()
// destroys them while the other threads still run.
#ifdef _WIN32
constexpr bool kOtherThreadsEndBeforeStatics = true;
#else
constexpr bool kOtherThreadsEndBeforeStatics = false;
#endif

} // namespace

// The run of identical entries that the default sink is in, and the count of
// those it has held back. Every member is guarded by the log's lock.
struct AppLogMgr::DefaultSinkRun {
    explicit DefaultSinkRun(std::mutex& logMutex) : mutex(logMutex) {}

    std::mutex& mutex;
    bool started = false;
    AppLogInforTypes type = AppLogInforTypes::Debug;
    std::string text;
    std::uint64_t length = 0;
    std::uint64_t held = 0;
    Clock::time_point firstHeld;

    // Writes a held count when it falls due and no entry comes to write it;
    // it runs only while a count is held, so an idle log has no thread.
    std::thread flusher;
    bool flusherRunning = false;
    std::condition_variable wake;

    void writeHeld() {
        if (held == 0) {
            return;
        }
        writeToStandardError(type, "the previous entry was repeated " + std::to_string(held) +
                                       (held == 1 ? " more time: " : " more times: ") + text);
        held = 0;
    }

    void write(AppLogInforTypes entryType, const std::string& entryText) {
        if (started && entryType == type && entryText == text) {
            ++length;
            if (length <= kEntriesWrittenInARow) {
                writeToStandardError(type, text);
                return;
            }
            const Clock::time_point now = Clock::now();
            if (held == 0) {
                firstHeld = now;
                startFlusher();
            }
            ++held;
            // A flood writes its own counts, whenever the flusher gets to run.
            if (now - firstHeld >= kLongestHeldCount) {
                writeHeld();
            }
            return;
        }
        writeHeld();
        writeToStandardError(entryType, entryText);
        started = true;
        type = entryType;
        text = entryText;
        length = 1;
    }

    // Writes what is held back and forgets the run, so that the next entry is
    // written whatever it is.
    void end() {
        writeHeld();
        started = false;
    }

    // The log is going while other threads may still run: the count held is
    // written and the flusher, finding nothing left to wait for, is joined.
    void close() {
        {
            const std::lock_guard lock(mutex);
            end();
        }
        wake.notify_all();
        if (flusher.joinable()) {
            flusher.join();
        }
    }

private:
    // Called under the lock with a count newly held.
    void startFlusher() {
        if (flusherRunning) {
            return;
        }
        // A flusher that has finished has only its return left.
        if (flusher.joinable()) {
            flusher.join();
        }
        try {
            flusher = std::thread([this] { flushHeldCounts(); });
            flusherRunning = true;
        } catch (const std::system_error&) { // NOLINT(bugprone-empty-catch): the run's next entry or end writes it
        }
    }

    void flushHeldCounts() {
        std::unique_lock lock(mutex);
        while (held != 0) {
            const Clock::time_point due = firstHeld + kLongestHeldCount;
            if (Clock::now() >= due) {
                writeHeld();
            } else {
                wake.wait_until(lock, due);
            }
        }
        flusherRunning = false;
    }
};

const char* toString(AppLogInforTypes type) {
    switch (type) {
    case AppLogInforTypes::Debug:
        return "debug";
    case AppLogInforTypes::Info:
        return "info";
    case AppLogInforTypes::Warning:
        return "warning";
    case AppLogInforTypes::Error:
        return "error";
    }
    return "unknown";
}

AppLogMgr& AppLogMgr::get() {
    static AppLogMgr instance;
    return instance;
}

AppLogMgr::AppLogMgr() : m_run(std::make_unique<DefaultSinkRun>(m_mutex)) {}

AppLogMgr::~AppLogMgr() {
    // The count of a run that goes on to the process's end is not lost.
    try {
        if constexpr (kOtherThreadsEndBeforeStatics) {
            // Every other thread, the flusher among them, has been ended, maybe
            // while it held the lock or was inside the condition variable:
            // taking, signalling, joining or destroying any of those can wait
            // for ever. Nothing else runs, so the count is written without
            // the lock, and the run's state is left to the process's end.
            m_run->end();
            static_cast<void>(m_run.release());
        } else {
            m_run->close();
        }
    } catch (...) { // NOLINT(bugprone-empty-catch): nowhere left to report a failed write
    }
}

void AppLogMgr::appLog(AppLogInforTypes type, const std::string& text) {
    if (!isEnabled(type)) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (m_sink) {
        m_sink(type, text);
    } else {
        m_run->write(type, text);
    }
}

void AppLogMgr::setMinimumType(AppLogInforTypes type) {
    m_minimumType.store(type, std::memory_order_relaxed);
}

AppLogInforTypes AppLogMgr::minimumType() const {
    return m_minimumType.load(std::memory_order_relaxed);
}

bool AppLogMgr::isEnabled(AppLogInforTypes type) const {
    const auto value = static_cast<std::int32_t>(type);
    const bool ranked = value >= static_cast<std::int32_t>(AppLogInforTypes::Debug) &&
                        value <= static_cast<std::int32_t>(AppLogInforTypes::Error);
    return !ranked || value >= static_cast<std::int32_t>(minimumType());
}

AppLogMgr::Sink AppLogMgr::setSink(Sink sink) {
    const std::lock_guard lock(m_mutex);
    m_run->end();
    return std::exchange(m_sink, std::move(sink));
}

} // namespace Qelt
