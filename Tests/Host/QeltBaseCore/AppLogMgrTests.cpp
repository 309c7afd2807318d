#include <Qelt/AppLogMgr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Qelt::AppLogInforTypes;
using Qelt::AppLogMgr;

struct Entry {
    AppLogInforTypes type;
    std::string text;
};

// Every test starts and ends with the default sink and every entry kept, since
// the log is shared by the process.
class AppLog : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

private:
    static void reset() {
        AppLogMgr::get().setSink({});
        AppLogMgr::get().setMinimumType(AppLogInforTypes::Debug);
    }
};

// Redirects std::cerr into a buffer for its lifetime.
class CerrCapture {
public:
    CerrCapture() : m_previous(std::cerr.rdbuf(m_buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(m_previous); }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    CerrCapture(CerrCapture&&) = delete;
    CerrCapture& operator=(CerrCapture&&) = delete;

    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf* m_previous;
};

TEST_F(AppLog, GetReturnsOneInstance) {
    EXPECT_EQ(&AppLogMgr::get(), &AppLogMgr::get());
}

TEST_F(AppLog, SinkInstallAndRestore) {
    std::vector<Entry> first;
    std::vector<Entry> second;
    AppLogMgr& log = AppLogMgr::get();

    EXPECT_FALSE(log.setSink([&first](AppLogInforTypes type, const std::string& text) {
        first.push_back({type, text});
    })) << "the default sink was in use";
    log.appLog(AppLogInforTypes::Warning, "one");

    AppLogMgr::Sink previous = log.setSink([&second](AppLogInforTypes type, const std::string& text) {
        second.push_back({type, text});
    });
    ASSERT_TRUE(previous);
    previous(AppLogInforTypes::Info, "through the returned sink");
    log.appLog(AppLogInforTypes::Error, "two");

    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].type, AppLogInforTypes::Warning);
    EXPECT_EQ(first[0].text, "one");
    EXPECT_EQ(first[1].text, "through the returned sink");
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].type, AppLogInforTypes::Error);
    EXPECT_EQ(second[0].text, "two");

    // An empty sink restores the default, which writes to standard error.
    EXPECT_TRUE(log.setSink({}));
    const CerrCapture capture;
    log.appLog(AppLogInforTypes::Warning, "three");
    EXPECT_EQ(capture.text(), "[warning] three\n");
    EXPECT_EQ(second.size(), 1U);
    EXPECT_FALSE(log.setSink({}));
}

struct LineCase {
    AppLogInforTypes type;
    std::string text;
    std::string line;
};

TEST_F(AppLog, DefaultSinkWritesOneLinePerEntry) {
    const std::vector<LineCase> cases = {
        {AppLogInforTypes::Debug, "d", "[debug] d\n"},
        {AppLogInforTypes::Info, "i", "[info] i\n"},
        {AppLogInforTypes::Warning, "BrisvaneUserPreferencesSDK: x", "[warning] BrisvaneUserPreferencesSDK: x\n"},
        {AppLogInforTypes::Error, "e", "[error] e\n"},
        {static_cast<AppLogInforTypes>(7), "odd", "[7] odd\n"},
        {static_cast<AppLogInforTypes>(-1), "neg", "[-1] neg\n"},
        {AppLogInforTypes::Info, "", "[info] \n"},
        // A text cannot end its entry and forge another one.
        {AppLogInforTypes::Info, "a\n[error] forged", "[info] a\\n[error] forged\n"},
        {AppLogInforTypes::Info, "a\r\nb\n", "[info] a\\r\\nb\\n\n"},
        {AppLogInforTypes::Info, "tab\there \\n", "[info] tab\there \\n\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const CerrCapture capture;
        AppLogMgr::get().appLog(c.type, c.text);
        EXPECT_EQ(capture.text(), c.line);
    }
}

struct RunCase {
    const char* name;
    std::vector<Entry> entries;
    std::string output;
};

TEST_F(AppLog, DefaultSinkWritesARunOfIdenticalEntriesOnceWithItsCount) {
    const Entry a{AppLogInforTypes::Warning, "a"};
    const Entry b{AppLogInforTypes::Warning, "b"};
    const Entry errorA{AppLogInforTypes::Error, "a"};
    const std::vector<RunCase> cases = {
        {"a run ended by another entry",
         {a, a, a, b},
         "[warning] a\n[warning] last entry repeated 2 more times\n[warning] b\n"},
        {"one repeat", {a, a, b}, "[warning] a\n[warning] last entry repeated 1 more time\n[warning] b\n"},
        {"a run ended by setting the sink",
         {b, a, a},
         "[warning] b\n[warning] a\n[warning] last entry repeated 1 more time\n"},
        {"same text, another type",
         {a, errorA, errorA},
         "[warning] a\n[error] a\n[error] last entry repeated 1 more time\n"},
        {"entries that alternate", {a, b, a, b}, "[warning] a\n[warning] b\n[warning] a\n[warning] b\n"},
        {"a run of the count's own text",
         {a, a, {AppLogInforTypes::Warning, "last entry repeated 1 more time"}},
         "[warning] a\n[warning] last entry repeated 1 more time\n[warning] last entry repeated 1 more time\n"},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CerrCapture capture;
        for (const Entry& entry : c.entries) {
            AppLogMgr::get().appLog(entry.type, entry.text);
        }
        // Setting the sink writes the count held back, and the next entry
        // starts afresh.
        AppLogMgr::get().setSink({});
        EXPECT_EQ(capture.text(), c.output);
    }
}

TEST_F(AppLog, AFloodOfOneEntryCostsALineASecond) {
    const CerrCapture capture;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200'000; ++i) {
        AppLogMgr::get().appLog(AppLogInforTypes::Warning, "entry without a name");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    AppLogMgr::get().appLog(AppLogInforTypes::Info, "done");

    // The entry once, then its count: one line, or one more for each second
    // the flood lasted (a slow build may take several), summing to every repeat.
    std::istringstream lines(capture.text());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "[warning] entry without a name");
    const std::string countPrefix = "[warning] last entry repeated ";
    long long repeats = 0;
    long long countLines = 0;
    while (std::getline(lines, line) && line.rfind(countPrefix, 0) == 0) {
        repeats += std::stoll(line.substr(countPrefix.size()));
        ++countLines;
    }
    EXPECT_EQ(line, "[info] done");
    EXPECT_FALSE(std::getline(lines, line)) << "after the flood: " << line;
    EXPECT_EQ(repeats, 199'999);
    EXPECT_GE(countLines, 1);
    EXPECT_LE(countLines, seconds.count() + 1);
}

TEST_F(AppLog, ARunIsCountedAtLeastOnceASecond) {
    const CerrCapture capture;
    AppLogMgr& log = AppLogMgr::get();
    log.appLog(AppLogInforTypes::Warning, "again");
    log.appLog(AppLogInforTypes::Warning, "again");
    std::this_thread::sleep_for(std::chrono::milliseconds(1'100));
    // The first repeat a second after the last line written brings the count out.
    log.appLog(AppLogInforTypes::Warning, "again");
    EXPECT_EQ(capture.text(), "[warning] again\n[warning] last entry repeated 2 more times\n");
    log.appLog(AppLogInforTypes::Warning, "again");
    log.setSink({});
    EXPECT_EQ(capture.text(), "[warning] again\n[warning] last entry repeated 2 more times\n"
                              "[warning] last entry repeated 1 more time\n");
}

TEST_F(AppLog, InstalledSinkReceivesEveryRepeat) {
    AppLogMgr& log = AppLogMgr::get();
    const CerrCapture capture;
    log.appLog(AppLogInforTypes::Warning, "held");
    log.appLog(AppLogInforTypes::Warning, "held");
    std::vector<Entry> received;
    log.setSink([&received](AppLogInforTypes type, const std::string& text) { received.push_back({type, text}); });
    // The default sink's count came out before the installed sink took over.
    EXPECT_EQ(capture.text(), "[warning] held\n[warning] last entry repeated 1 more time\n");
    for (int i = 0; i < 3; ++i) {
        log.appLog(AppLogInforTypes::Warning, "held");
    }
    log.setSink({});
    EXPECT_EQ(received.size(), 3U);
    // Back on the default sink, the first entry is written whatever came before.
    log.appLog(AppLogInforTypes::Warning, "held");
    EXPECT_EQ(capture.text(), "[warning] held\n[warning] last entry repeated 1 more time\n[warning] held\n");
}

TEST_F(AppLog, EntriesBelowTheMinimumTypeAreDropped) {
    AppLogMgr& log = AppLogMgr::get();
    EXPECT_EQ(log.minimumType(), AppLogInforTypes::Debug) << "every entry is kept by default";
    const std::vector<AppLogInforTypes> types = {AppLogInforTypes::Debug, AppLogInforTypes::Info,
                                                 AppLogInforTypes::Warning, AppLogInforTypes::Error};
    for (const AppLogInforTypes minimum : types) {
        log.setMinimumType(minimum);
        std::vector<AppLogInforTypes> received;
        log.setSink([&received](AppLogInforTypes type, const std::string&) { received.push_back(type); });
        for (const AppLogInforTypes type : types) {
            log.appLog(type, "entry");
            EXPECT_EQ(log.isEnabled(type), type >= minimum) << toString(type) << " under " << toString(minimum);
        }
        std::vector<AppLogInforTypes> expected;
        std::copy_if(types.begin(), types.end(), std::back_inserter(expected),
                     [minimum](AppLogInforTypes type) { return type >= minimum; });
        EXPECT_EQ(received, expected) << "minimum " << toString(minimum);
    }
    // A host's own type has no rank among the four, so no minimum drops it.
    std::vector<AppLogInforTypes> received;
    log.setSink([&received](AppLogInforTypes type, const std::string&) { received.push_back(type); });
    log.appLog(static_cast<AppLogInforTypes>(-1), "own");
    log.appLog(static_cast<AppLogInforTypes>(7), "own");
    EXPECT_EQ(received.size(), 2U);
}

TEST_F(AppLog, ADroppedEntryDoesNotEndTheDefaultSinksRun) {
    AppLogMgr& log = AppLogMgr::get();
    log.setMinimumType(AppLogInforTypes::Warning);
    const CerrCapture capture;
    log.appLog(AppLogInforTypes::Warning, "held");
    log.appLog(AppLogInforTypes::Debug, "dropped");
    log.appLog(AppLogInforTypes::Warning, "held");
    log.appLog(AppLogInforTypes::Error, "next");
    EXPECT_EQ(capture.text(), "[warning] held\n[warning] last entry repeated 1 more time\n[error] next\n");
}

TEST_F(AppLog, TypeNames) {
    EXPECT_STREQ(Qelt::toString(AppLogInforTypes::Debug), "debug");
    EXPECT_STREQ(Qelt::toString(AppLogInforTypes::Info), "info");
    EXPECT_STREQ(Qelt::toString(AppLogInforTypes::Warning), "warning");
    EXPECT_STREQ(Qelt::toString(AppLogInforTypes::Error), "error");
    EXPECT_STREQ(Qelt::toString(static_cast<AppLogInforTypes>(9)), "unknown");
}

constexpr std::size_t kThreads = 8;
constexpr std::size_t kEntriesPerThread = 500;

void logFromThreads() {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (std::size_t i = 0; i < kEntriesPerThread; ++i) {
                AppLogMgr::get().appLog(AppLogInforTypes::Warning,
                                        "thread " + std::to_string(t) + " entry " + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void expectEachEntryOnce(const std::map<std::string, int>& counts) {
    EXPECT_EQ(counts.size(), kThreads * kEntriesPerThread);
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t i = 0; i < kEntriesPerThread; ++i) {
            const std::string text = "thread " + std::to_string(t) + " entry " + std::to_string(i);
            const auto found = counts.find(text);
            ASSERT_NE(found, counts.end()) << text;
            EXPECT_EQ(found->second, 1) << text;
        }
    }
}

TEST_F(AppLog, EntriesFromManyThreadsArriveOnceEach) {
    // The sink itself is not synchronised: the log's lock must serialise it.
    std::map<std::string, int> counts;
    AppLogMgr::get().setSink([&counts](AppLogInforTypes, const std::string& text) { ++counts[text]; });
    logFromThreads();
    AppLogMgr::get().setSink({});
    expectEachEntryOnce(counts);
}

TEST_F(AppLog, DefaultSinkLinesDoNotInterleave) {
    std::string output;
    {
        const CerrCapture capture;
        logFromThreads();
        output = capture.text();
    }
    std::map<std::string, int> counts;
    std::istringstream lines(output);
    const std::string prefix = "[warning] ";
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind(prefix, 0), 0U) << line;
        ++counts[line.substr(prefix.size())];
    }
    expectEachEntryOnce(counts);
}

} // namespace
