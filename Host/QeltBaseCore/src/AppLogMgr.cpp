#include <Qelt/AppLogMgr.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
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

// How long a run of repeats may go on before its count is written.
constexpr Clock::duration kLongestHeldCount = std::chrono::seconds(1);

} // namespace

// What the default sink wrote last, and how many identical entries it has
// held back since.
struct AppLogMgr::DefaultSinkRun {
    bool started = false;
    AppLogInforTypes type = AppLogInforTypes::Debug;
    std::string text;
    std::uint64_t repeats = 0;
    Clock::time_point lastWritten;

    void writeRepeats(Clock::time_point now) {
        if (repeats == 0) {
            return;
        }
        writeToStandardError(type, "last entry repeated " + std::to_string(repeats) +
                                       (repeats == 1 ? " more time" : " more times"));
        repeats = 0;
        lastWritten = now;
    }

    void write(AppLogInforTypes entryType, const std::string& entryText) {
        const Clock::time_point now = Clock::now();
        if (started && entryType == type && entryText == text) {
            ++repeats;
            if (now - lastWritten >= kLongestHeldCount) {
                writeRepeats(now);
            }
            return;
        }
        writeRepeats(now);
        writeToStandardError(entryType, entryText);
        started = true;
        type = entryType;
        text = entryText;
        lastWritten = now;
    }

    // Writes what is held back and forgets the last entry, so that the next
    // one is written whatever it is.
    void end() {
        writeRepeats(Clock::now());
        started = false;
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

AppLogMgr::AppLogMgr() : m_run(std::make_unique<DefaultSinkRun>()) {}

AppLogMgr::~AppLogMgr() {
    // The count of a run that goes on to the process's end is not lost.
    try {
        m_run->end();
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
