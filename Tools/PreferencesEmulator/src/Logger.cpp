#include "Logger.h"

#include <cstdio>

namespace BrisvaneEmulator {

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

void Logger::log(LogLevel level, std::string_view line) const {
    if (!enabled(level)) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace BrisvaneEmulator
