/*
 * Collects application log entries by installing itself as the log manager's sink. The destructor
 * puts the replaced sink back, so nested captures must end in reverse order.
 */
#pragma once

#include <Qelt/AppLogMgr.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace SdkTests {

// Routes the application log into a list for the lifetime of the object.
class LogCapture {
public:
    struct Entry {
        Qelt::AppLogInforTypes type;
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    LogCapture()
        : m_previous(Qelt::AppLogMgr::get().setSink([this](Qelt::AppLogInforTypes type, const std::string& text) {
              const std::lock_guard lock(m_mutex);
              m_entries.push_back({type, text});
          })) {}
    ~LogCapture() { Qelt::AppLogMgr::get().setSink(std::move(m_previous)); }
    // The installed sink points at this object, so a copy would not receive entries.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const {
        const std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    // Declared last, so the mutex and list exist before its initializer installs the sink.
    Qelt::AppLogMgr::Sink m_previous;
};

} // namespace SdkTests
