/*
 * Keeps the latest requests in a deque under one mutex, newest at the back. Entries are shared
 * pointers to const objects, so a listing copies only pointers, and a reader may go on holding an
 * entry that the ring has since dropped.
 */
#include "RequestJournal.h"

#include "Utf8.h"

#include <stdexcept>
#include <utility>

namespace BrisvaneEmulator {

RequestJournal::RequestJournal(std::size_t capacity) : m_capacity(capacity) {
    if (capacity == 0 || capacity > maxCapacity) {
        throw std::invalid_argument("the request history holds 1 to " + std::to_string(maxCapacity) + " requests");
    }
}

RecordedBody RequestJournal::excerpt(std::string_view bytes) {
    TextExcerpt text = excerptAsUtf8(bytes, bodyExcerptBytes);
    return RecordedBody{std::move(text.text), bytes.size(), text.truncated};
}

void RequestJournal::record(RecordedRequest entry) {
    auto kept = std::make_shared<RecordedRequest>(std::move(entry)); // allocated before the lock
    std::shared_ptr<const RecordedRequest> oldest;                   // released after it
    const std::lock_guard lock(m_mutex);
    // Numbered under the same lock as the push, so ids rise from front to back; newestFirst relies
    // on that.
    kept->id = ++m_lastId;
    if (m_entries.size() == m_capacity) {
        oldest = std::move(m_entries.front());
        m_entries.pop_front();
    }
    m_entries.push_back(std::move(kept));
}

std::vector<std::shared_ptr<const RecordedRequest>> RequestJournal::newestFirst(const RequestFilter& filter) const {
    const auto matches = [&filter](const RecordedRequest& entry) {
        if (entry.id <= filter.after) {
            return false;
        }
        // Must come before the comparisons below, which read entry.resource unchecked.
        if ((filter.scope || filter.user) && !entry.resource) {
            return false;
        }
        if ((filter.scope && entry.resource->scope != *filter.scope) ||
            (filter.user && entry.resource->user != *filter.user)) {
            return false;
        }
        if (filter.lowestStatus || filter.highestStatus) {
            // An open end is filled in: a lowestStatus of 500 alone matches 500 to 999.
            return entry.status && *entry.status >= filter.lowestStatus.value_or(0) &&
                   *entry.status <= filter.highestStatus.value_or(999);
        }
        return true;
    };
    std::vector<std::shared_ptr<const RecordedRequest>> found;
    const std::lock_guard lock(m_mutex);
    // Ids fall along this walk, so it can stop early: with ids 4 to 9 kept and after at 7, it
    // visits 9 and 8.
    for (auto it = m_entries.rbegin(); it != m_entries.rend() && (*it)->id > filter.after; ++it) {
        if (matches(**it)) {
            found.push_back(*it);
        }
    }
    return found;
}

std::uint64_t RequestJournal::recorded() const {
    const std::lock_guard lock(m_mutex);
    return m_lastId;
}

void RequestJournal::forget() {
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
}

} // namespace BrisvaneEmulator
