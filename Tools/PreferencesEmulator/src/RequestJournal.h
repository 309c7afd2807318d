#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace BrisvaneEmulator {

// The scope, user and key a service request named, percent-decoded; no key
// for the listing of all settings.
struct ServiceResource {
    std::string scope;
    std::string user;
    std::optional<std::string> key;
};

// A body as the journal keeps it: shown as text, cut short past a few KiB.
struct RecordedBody {
    std::string text;
    std::size_t size = 0; // of the whole body
    bool truncated = false;
};

struct RecordedRequest {
    std::uint64_t id = 0; // given by the journal: 1, 2, 3, ...
    std::chrono::system_clock::time_point time;
    std::string method;
    std::string target; // as received, cut short like a body
    std::optional<ServiceResource> resource;
    bool defaultsIncluded = false;  // a listing that filled in declared defaults (its 400 is no failure)
    std::optional<unsigned> status; // none when the connection was dropped without an answer
    std::chrono::duration<double, std::milli> latency{0};
    RecordedBody request;
    RecordedBody response; // as the service made it, before any compression
    // The response body's bytes on the wire, when it went gzip-compressed.
    std::optional<std::size_t> compressedResponseBytes;
    std::string fault; // what was injected, as Fault::describe() says; empty for nothing
    // The request's trace context and ID as sent, cut short like a body;
    // empty when it had none.
    std::string traceparent;
    std::string requestId;
};

// Which recorded requests to list. Statuses from lowestStatus to
// highestStatus match; a dropped request matches no status filter.
struct RequestFilter {
    std::uint64_t after = 0; // only ids above this one
    std::optional<std::string> scope;
    std::optional<std::string> user;
    std::optional<unsigned> lowestStatus;
    std::optional<unsigned> highestStatus;
};

// The most recent requests the emulator answered, for the inspector: a ring
// of at most capacity() entries whose bodies are cut to bodyExcerptBytes, so
// that its memory is bounded whatever clients send. Thread-safe.
class RequestJournal {
public:
    static constexpr std::size_t defaultCapacity = 300;
    static constexpr std::size_t maxCapacity = 10'000;
    static constexpr std::size_t bodyExcerptBytes = 4096;

    // Throws std::invalid_argument for a capacity of 0 or above maxCapacity.
    explicit RequestJournal(std::size_t capacity = defaultCapacity);

    std::size_t capacity() const { return m_capacity; }

    // The body (or target) as an entry keeps it.
    static RecordedBody excerpt(std::string_view bytes);

    // Gives the entry the next id and keeps it, forgetting the oldest one
    // when the ring is full.
    void record(RecordedRequest entry);
    // The entries kept that match, newest first; shared, since an entry
    // never changes once recorded.
    std::vector<std::shared_ptr<const RecordedRequest>> newestFirst(const RequestFilter& filter) const;
    // How many requests were recorded since the start, forgotten ones too.
    std::uint64_t recorded() const;
    // Forgets every entry kept; ids go on from where they were.
    void forget();

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<const RecordedRequest>> m_entries;
    std::uint64_t m_lastId = 0;
};

} // namespace BrisvaneEmulator
