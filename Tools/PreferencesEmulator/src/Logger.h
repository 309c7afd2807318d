#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace BrisvaneEmulator {

enum class LogLevel { Off = 0, Error = 1, Info = 2, Debug = 3 };

// "off", "error", "info" or "debug"; nothing for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view text);

// Writes whole lines, so lines from several threads never interleave.
// Callers pass only texts that are safe to show: never a header, a body or
// the access token.
//
// Logging never waits for the output: lines go into a bounded queue that a
// thread of the logger's own writes out. When the output cannot keep up (a
// full pipe that nobody reads, say) new lines are dropped and counted, and
// "N log lines dropped" is written where they would have been once there is
// room again. So a stuck standard error can never hold up serving.
class Logger {
public:
    // Writes one or more whole lines, each ending in '\n'. May block.
    using Sink = std::function<void(std::string_view)>;

    static constexpr std::size_t defaultCapacityBytes = std::size_t{1024} * 1024;

    // Logs to standard error.
    explicit Logger(LogLevel level = LogLevel::Info);
    // Logs to sink, queueing at most capacityBytes of lines while it writes.
    Logger(LogLevel level, Sink sink, std::size_t capacityBytes = defaultCapacityBytes);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    Logger(Logger&&) = delete;
    Logger& operator=(Logger&&) = delete;
    // Writes what is queued, waiting a little at most: a sink that does not
    // return in that time is left behind rather than waited for.
    ~Logger();

    bool enabled(LogLevel level) const { return level != LogLevel::Off && level <= m_level; }
    void log(LogLevel level, std::string_view line) const;

    void error(std::string_view line) const { log(LogLevel::Error, line); }
    void info(std::string_view line) const { log(LogLevel::Info, line); }
    void debug(std::string_view line) const { log(LogLevel::Debug, line); }

    // Waits until every line logged so far has been handed to the sink, or
    // timeout has passed; false in the latter case.
    bool flush(std::chrono::milliseconds timeout) const;

private:
    struct Queue;

    LogLevel m_level;
    // Shared with the writer thread, which may outlive the logger when its
    // sink never returns.
    std::shared_ptr<Queue> m_queue;
    std::thread m_writer;
};

} // namespace BrisvaneEmulator
