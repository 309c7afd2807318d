#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace Qelt::detail {

// The "scheme://authority" front of a URL, when what follows it is what a URI
// may hold after its authority: a path, a query, a fragment. Then a URL
// parser reads the front alone as it reads it within the whole URL. Nothing
// for a URL without an authority, or whose rest a parser would refuse.
std::optional<std::string_view> originOf(std::string_view url);

// What a client decides from where a request goes (whether it is refused,
// whether it bypasses a proxy, whether credentials may go there) depends on
// the URL's scheme, host and port only, and is made once per origin instead
// of once per request: parsing every request's URL whole cost more than the
// rest of the client's own work on a request. A few origins are kept, the
// oldest giving way; a client talks to one or two. Safe to use from any thread.
template <typename Rules> class OriginCache {
public:
    // The rules for the URL, from decide(text): text is the URL's origin,
    // or for a URL that originOf does not split, the whole URL, which is
    // then decided anew each time. origin is originOf(url), which the caller
    // has at hand.
    template <typename Decide>
    Rules rulesFor(const std::string& url, std::optional<std::string_view> origin, const Decide& decide) {
        if (!origin) {
            return decide(url);
        }
        {
            // Shared: the requests of many threads read at once, and an
            // origin is written once.
            const std::shared_lock lock(m_mutex);
            if (const Entry* entry = find(*origin)) {
                return entry->rules;
            }
        }
        // Decided outside the lock; another thread may decide the same
        // origin meanwhile, and only the first to finish keeps it.
        const Rules rules = decide(std::string(*origin));
        const std::unique_lock lock(m_mutex);
        if (find(*origin) == nullptr) {
            Entry& slot = m_entries.at(m_oldest);
            m_oldest = (m_oldest + 1) % m_entries.size();
            slot.origin.assign(*origin);
            slot.rules = rules;
            slot.filled = true;
        }
        return rules;
    }

private:
    struct Entry {
        bool filled = false;
        std::string origin;
        Rules rules{};
    };

    // Under the lock.
    const Entry* find(std::string_view origin) const {
        for (const Entry& entry : m_entries) {
            if (entry.filled && entry.origin == origin) {
                return &entry;
            }
        }
        return nullptr;
    }

    static constexpr std::size_t kOrigins = 8;

    std::shared_mutex m_mutex;
    std::array<Entry, kOrigins> m_entries;
    std::size_t m_oldest = 0;
};

} // namespace Qelt::detail
