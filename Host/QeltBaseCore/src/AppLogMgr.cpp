#include <Qelt/AppLogMgr.h>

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

} // namespace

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

AppLogMgr::AppLogMgr() = default;
AppLogMgr::~AppLogMgr() = default;

void AppLogMgr::appLog(AppLogInforTypes type, const std::string& text) {
    const std::lock_guard lock(m_mutex);
    if (m_sink) {
        m_sink(type, text);
    } else {
        writeToStandardError(type, text);
    }
}

AppLogMgr::Sink AppLogMgr::setSink(Sink sink) {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_sink, std::move(sink));
}

} // namespace Qelt
