/*
 * Checks how a request body becomes a bounded UTF-8 excerpt, how old entries give way to new ones,
 * and how a filter narrows the listing. Entries are built by entry(), stored with record() and
 * read back through ids(), which reduces a newest-first listing to its id numbers. Ids start at 1
 * in a new journal and grow by one with each record, so an expected list names requests by the
 * order in which they were recorded.
 */
#include "RequestJournal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace BrisvaneEmulator {
namespace {

// The bodies below are built from this constant, so they stay at the edge if it changes. It must
// be at least 3, because limit - 3 is unsigned and would wrap.
constexpr std::size_t limit = RequestJournal::bodyExcerptBytes;

TEST(RequestJournalTest, KeepsBodiesAsTextCutShortPastTheLimit) {
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::string body;
        std::string text;
        bool truncated;
    };
    // euro takes three bytes. After limit - 1 letters only its first byte would fit, so the text
    // stops at limit - 1; after limit - 3 letters it ends exactly at the limit and nothing is cut.
    const std::vector<Case> cases = {
        {"empty", "", "", false},
        {"short", R"({"value":"dark"})", R"({"value":"dark"})", false},
        {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a'), false},
        {"one byte over", std::string(limit + 1, 'a'), std::string(limit, 'a'), true},
        {"a character across the limit is left out whole", std::string(limit - 1, 'a') + euro,
         std::string(limit - 1, 'a'), true},
        {"a character ending at the limit is kept", std::string(limit - 3, 'a') + euro,
         std::string(limit - 3, 'a') + euro, false},
        {"bytes that are not UTF-8 are replaced",
         "a\xFF"
         "b\xC3",
         "a" + replacement + "b" + replacement, false},
        {"an overlong form is replaced byte by byte", "\xC0\xAF", replacement + replacement, false},
        {"a surrogate is replaced", "\xED\xA0\x80", replacement + replacement + replacement, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordedBody body = RequestJournal::excerpt(c.body);
        EXPECT_EQ(body.text, c.text);
        // The size counts the bytes received, not those of the text: the body a, FF, b, C3 has
        // size 4 although its text takes 8 bytes.
        EXPECT_EQ(body.size, c.body.size());
        EXPECT_EQ(body.truncated, c.truncated);
    }
}

// A null scope leaves the resource unset, and user is then not read. A status of nullopt stands
// for a request that was dropped without an answer.
RecordedRequest entry(const char* scope, const char* user, std::optional<unsigned> status) {
    RecordedRequest recorded;
    recorded.method = "GET";
    if (scope != nullptr) {
        recorded.resource = ServiceResource{scope, user, "k"};
    }
    recorded.status = status;
    return recorded;
}

std::vector<std::uint64_t> ids(const RequestJournal& journal, const RequestFilter& filter = {}) {
    std::vector<std::uint64_t> found;
    for (const auto& recorded : journal.newestFirst(filter)) {
        found.push_back(recorded->id);
    }
    return found;
}

TEST(RequestJournalTest, KeepsTheMostRecentRequestsUpToItsCapacity) {
    RequestJournal journal(3);
    for (int i = 0; i < 5; ++i) {
        journal.record(entry("s", "u", 200));
    }
    // The capacity is 3, so requests 1 and 2 have been pushed out, while recorded() still counts
    // all five.
    EXPECT_EQ(ids(journal), (std::vector<std::uint64_t>{5, 4, 3}));
    EXPECT_EQ(journal.recorded(), 5U);

    journal.forget();
    EXPECT_TRUE(ids(journal).empty());
    journal.record(entry("s", "u", 200));
    EXPECT_EQ(ids(journal), (std::vector<std::uint64_t>{6})); // ids go on, so a poller misses nothing

    EXPECT_THROW(RequestJournal(0), std::invalid_argument);
    EXPECT_THROW(RequestJournal(RequestJournal::maxCapacity + 1), std::invalid_argument);
}

TEST(RequestJournalTest, ListsOnlyTheRequestsThatMatch) {
    RequestJournal journal(10);
    journal.record(entry("app", "alice", 204));          // 1
    journal.record(entry("app", "bob", 404));            // 2
    journal.record(entry("other", "alice", 503));        // 3
    journal.record(entry(nullptr, nullptr, 404));        // 4: not a service resource
    journal.record(entry("app", "alice", std::nullopt)); // 5: dropped

    // Both ends belong to the range, so 404 to 404 still finds requests 4 and 2.
    const auto status = [](unsigned lowest, unsigned highest) {
        RequestFilter filter;
        filter.lowestStatus = lowest;
        filter.highestStatus = highest;
        return filter;
    };
    RequestFilter byScope;
    byScope.scope = "app";
    RequestFilter byUser;
    byUser.user = "alice";
    RequestFilter both = byScope;
    both.user = "alice";
    RequestFilter after;
    // The bound is exclusive: request 3 itself is not listed again.
    after.after = 3;

    EXPECT_EQ(ids(journal), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids(journal, byScope), (std::vector<std::uint64_t>{5, 2, 1}));
    EXPECT_EQ(ids(journal, byUser), (std::vector<std::uint64_t>{5, 3, 1}));
    EXPECT_EQ(ids(journal, both), (std::vector<std::uint64_t>{5, 1}));
    EXPECT_EQ(ids(journal, status(404, 404)), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(ids(journal, status(400, 499)), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(ids(journal, status(200, 599)), (std::vector<std::uint64_t>{4, 3, 2, 1})); // a drop has no status
    EXPECT_EQ(ids(journal, after), (std::vector<std::uint64_t>{5, 4}));
}

} // namespace
} // namespace BrisvaneEmulator
