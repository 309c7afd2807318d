#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace BrisvaneEmulator {

enum class LogLevel { Off = 0, Error = 1, Info = 2, Debug = 3 };

// "off", "error", "info" or "debug"; nothing for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view text);

// Writes whole lines to standard error, one writer at a time, so lines from
// several threads never interleave. Callers pass only texts that are safe to
// show: never a header, a body or the access token.
class Logger {
public:
    explicit Logger(LogLevel level = LogLevel::Info) : m_level(level) {}

    bool enabled(LogLevel level) const { return level != LogLevel::Off && level <= m_level; }
    void log(LogLevel level, std::string_view line) const;

    void error(std::string_view line) const { log(LogLevel::Error, line); }
    void info(std::string_view line) const { log(LogLevel::Info, line); }
    void debug(std::string_view line) const { log(LogLevel::Debug, line); }

private:
    LogLevel m_level;
    mutable std::mutex m_mutex;
};

} // namespace BrisvaneEmulator
