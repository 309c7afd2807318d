/// @file
/// The host's application log.
#pragma once

#include <Qelt/QeltBaseCoreExport.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Qelt {

/// Severity of an application log entry.
enum class AppLogInforTypes : std::int32_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

/// The text of a type, such as "warning"; "unknown" for a value outside the list.
QELTBASECORE_API const char* toString(AppLogInforTypes type);

/// The process-wide application log. Entries go to one sink at a time; the
/// default sink writes one line per entry to standard error, "[warning] text"
/// (the number in the brackets for a type outside the list), with each line feed
/// and carriage return of the text written as the two characters \\n or \\r, so
/// that one entry always stays one line. Of a run of identical entries (same
/// type and text) one after another, the first 10 are written as they are and
/// the rest are counted; the count is written as one line of the run's type,
/// "[warning] the previous entry was repeated N more times: text", when the run
/// ends (a different entry arrives, the sink is set, or the log goes at the
/// process's end) or a second after the first entry it counts, whichever comes
/// first. A flood from a hostile answer so costs a line a second rather than
/// millions, and no count waits for ever: while a count is held, a thread of
/// the log's own waits to write it, and it ends once nothing is held.
/// A sink that the host installs receives every entry unchanged. All members
/// are thread-safe; the sink is called under the log's lock, so entries never
/// interleave and a sink must not log itself (see Sink for the whole
/// contract).
class QELTBASECORE_API AppLogMgr {
public:
    /// Receives one entry: its type and text.
    ///
    /// What a sink of the host's own must tolerate, and must not do:
    /// - It is called on the thread that logs: the client library logs from
    ///   inside getAllSettings(), on whichever thread of the application
    ///   calls it, so calls come from many threads over time. They never
    ///   overlap: each runs under the log's lock, and entries arrive one at
    ///   a time in the order they took it.
    /// - It must not log (appLog), install a sink (setSink), or call anything
    ///   that may, an operation of the client library included: the lock is
    ///   not recursive, so that deadlocks. Nor may it wait for another thread
    ///   that logs.
    /// - It must not throw: appLog does not catch, so an exception would leave
    ///   through the call that logged, out of an operation of the client
    ///   library that otherwise returns every outcome as a value.
    /// - It should be quick: every other thread that logs waits for it.
    ///   Repeats are not folded for it as they are for the default sink, so
    ///   one hostile listing can bring a call per malformed entry, millions
    ///   of them; raise the minimum type (setMinimumType) or fold them itself.
    /// - The text is any bytes, line breaks included, and lives only for the
    ///   call; the type may be a value outside the list.
    ///
    /// Once setSink() has returned, the sink it replaced is not running and
    /// is not called again. Otherwise a sink is kept, and may be called, until
    /// the log goes at the process's end: restore the default (setSink({}))
    /// before anything it uses is destroyed.
    using Sink = std::function<void(AppLogInforTypes type, const std::string& text)>;

    /// The process's one log.
    static AppLogMgr& get();

    AppLogMgr(const AppLogMgr&) = delete;
    AppLogMgr& operator=(const AppLogMgr&) = delete;
    AppLogMgr(AppLogMgr&&) = delete;
    AppLogMgr& operator=(AppLogMgr&&) = delete;

    /// Records one entry, unless its type is below the minimum type.
    void appLog(AppLogInforTypes type, const std::string& text);

    /// Entries of a type below this one are dropped at once, before any lock
    /// is taken or line written; Debug, the default, keeps every entry. A type
    /// outside the list has no rank and is always kept. Dropped entries
    /// neither reach a sink nor end a run of repeats.
    void setMinimumType(AppLogInforTypes type);
    /// The type set by setMinimumType(); Debug by default.
    AppLogInforTypes minimumType() const;
    /// Whether an entry of this type would be recorded: a caller that builds
    /// its text asks first, so a dropped entry costs no formatting.
    bool isEnabled(AppLogInforTypes type) const;

    /// Installs a sink and returns the one it replaces; an empty sink restores
    /// the default one. Writes the count of a run of repeats that the default
    /// sink still holds.
    Sink setSink(Sink sink);

private:
    struct DefaultSinkRun;

    AppLogMgr();
    ~AppLogMgr();

    // Read without the lock, so that dropping an entry costs one load.
    std::atomic<AppLogInforTypes> m_minimumType{AppLogInforTypes::Debug};
    std::mutex m_mutex;
    Sink m_sink;
    std::unique_ptr<DefaultSinkRun> m_run;
};

} // namespace Qelt
