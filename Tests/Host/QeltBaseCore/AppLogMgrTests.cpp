#include <Qelt/AppLogMgr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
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

// A string that lines are written into, read while the log's flusher thread
// may be writing a count into it.
class LockedStringBuf : public std::streambuf {
public:
    std::string text() const {
        const std::lock_guard lock(m_mutex);
        return m_text;
    }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const std::lock_guard lock(m_mutex);
            m_text += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::lock_guard lock(m_mutex);
        m_text.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Redirects std::cerr into a buffer for its lifetime.
class CerrCapture {
public:
    CerrCapture() : m_previous(std::cerr.rdbuf(&m_buffer)) {}
    ~CerrCapture() {
        // Ends the default sink's run first, so that no count held back is
        // written into the buffer once it is gone.
        AppLogMgr::get().setSink({});
        std::cerr.rdbuf(m_previous);
    }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    CerrCapture(CerrCapture&&) = delete;
    CerrCapture& operator=(CerrCapture&&) = delete;

    std::string text() const { return m_buffer.text(); }

private:
    LockedStringBuf m_buffer;
    std::streambuf* m_previous;
};

void logTimes(const Entry& entry, int times) {
    for (int i = 0; i < times; ++i) {
        AppLogMgr::get().appLog(entry.type, entry.text);
    }
}

std::string timesOver(const std::string& line, int times) {
    std::string lines;
    for (int i = 0; i < times; ++i) {
        lines += line;
    }
    return lines;
}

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
    std::vector<std::pair<Entry, int>> entries; // each entry and how many times in a row
    std::string output;
};

TEST_F(AppLog, DefaultSinkWritesTheFirstTenOfARunAndCountsTheRest) {
    const Entry a{AppLogInforTypes::Warning, "a"};
    const Entry b{AppLogInforTypes::Warning, "b"};
    const Entry errorA{AppLogInforTypes::Error, "a"};
    const std::string aLine = "[warning] a\n";
    const std::string bLine = "[warning] b\n";
    const std::vector<RunCase> cases = {
        {"ten in a row, all written", {{a, 10}, {b, 1}}, timesOver(aLine, 10) + bLine},
        {"the eleventh is the first counted",
         {{a, 11}, {b, 1}},
         timesOver(aLine, 10) + "[warning] the previous entry was repeated 1 more time: a\n" + bLine},
        {"a long run ended by another entry",
         {{a, 1'000}, {b, 1}},
         timesOver(aLine, 10) + "[warning] the previous entry was repeated 990 more times: a\n" + bLine},
        {"a run ended by setting the sink",
         {{b, 1}, {a, 12}},
         bLine + timesOver(aLine, 10) + "[warning] the previous entry was repeated 2 more times: a\n"},
        {"same text, another type",
         {{a, 10}, {errorA, 12}},
         timesOver(aLine, 10) + timesOver("[error] a\n", 10) +
             "[error] the previous entry was repeated 2 more times: a\n"},
        {"entries that alternate", {{a, 1}, {b, 1}, {a, 1}, {b, 1}}, aLine + bLine + aLine + bLine},
        {"a run that comes back starts afresh",
         {{a, 11}, {b, 1}, {a, 3}},
         timesOver(aLine, 10) + "[warning] the previous entry was repeated 1 more time: a\n" + bLine +
             timesOver(aLine, 3)},
        {"the count's text is escaped like the entry's",
         {{{AppLogInforTypes::Info, "x\n[error] y"}, 11}},
         timesOver("[info] x\\n[error] y\n", 10) +
             "[info] the previous entry was repeated 1 more time: x\\n[error] y\n"},
        {"an entry with the count's own text is an entry",
         {{a, 11}, {{AppLogInforTypes::Warning, "the previous entry was repeated 1 more time: a"}, 1}},
         timesOver(aLine, 10) + timesOver("[warning] the previous entry was repeated 1 more time: a\n", 2)},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CerrCapture capture;
        for (const auto& [entry, times] : c.entries) {
            logTimes(entry, times);
        }
        // Setting the sink writes the count held back, and the next entry
        // starts afresh.
        AppLogMgr::get().setSink({});
        EXPECT_EQ(capture.text(), c.output);
    }
}

TEST_F(AppLog, AFloodOfOneEntryCostsALineASecond) {
    const CerrCapture capture;
    const std::string text = "entry without a name";
    const auto started = std::chrono::steady_clock::now();
    logTimes({AppLogInforTypes::Warning, text}, 200'000);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    AppLogMgr::get().appLog(AppLogInforTypes::Info, "done");

    // The entry ten times, then its count: one line, or one more for each
    // second the flood lasted (a slow build may take several), summing to
    // every entry that was not written.
    std::istringstream lines(capture.text());
    std::string line;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "[warning] " + text);
    }
    const std::string countPrefix = "[warning] the previous entry was repeated ";
    const std::string countSuffix = ": " + text;
    long long repeats = 0;
    long long countLines = 0;
    while (std::getline(lines, line) && line.starts_with(countPrefix)) {
        EXPECT_TRUE(line.ends_with(countSuffix)) << line;
        repeats += std::stoll(line.substr(countPrefix.size()));
        ++countLines;
    }
    EXPECT_EQ(line, "[info] done");
    EXPECT_FALSE(std::getline(lines, line)) << "after the flood: " << line;
    EXPECT_EQ(repeats, 199'990);
    EXPECT_GE(countLines, 1);
    EXPECT_LE(countLines, seconds.count() + 1);
}

TEST_F(AppLog, AHeldCountIsWrittenWithoutAnotherEntry) {
    const CerrCapture capture;
    const Entry again{AppLogInforTypes::Warning, "again"};
    logTimes(again, 11);
    const std::string written = timesOver("[warning] again\n", 10);
    const std::string count = "[warning] the previous entry was repeated 1 more time: again\n";

    // It is due a second after the first entry it counts; the bound only
    // keeps a broken build from waiting for ever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (capture.text() == written && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(capture.text(), written + count);

    // The run goes on: its next entry is counted afresh rather than written.
    logTimes(again, 1);
    AppLogMgr::get().setSink({});
    EXPECT_EQ(capture.text(), written + count + count);
}

using AppLogDeathTest = AppLog;

TEST_F(AppLogDeathTest, AHeldCountIsWrittenAtTheProcessEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flusher is waiting on the count as the log is destroyed; the
    // process must end at once, with the count written.
    EXPECT_EXIT(
        {
            logTimes({AppLogInforTypes::Warning, "at the end"}, 11);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the previous entry was repeated 1 more time: at the end");
}

#ifdef _WIN32
// Windows ends every other thread before the DLL's statics go, wherever it is:
// here most likely inside the log, holding its lock, while the flusher waits.
// (Elsewhere those threads run on through exit(), and logging while the log is
// destroyed is not something it can survive.)
TEST_F(AppLogDeathTest, AProcessEndsWhileAnotherThreadFloodsTheLog) {
    EXPECT_EXIT(
        {
            std::atomic<int> logged{0};
            std::thread([&logged] {
                for (;;) {
                    AppLogMgr::get().appLog(AppLogInforTypes::Warning, "from another thread");
                    ++logged;
                }
            }).detach();
            while (logged < 1'000) {
                std::this_thread::yield();
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "more times?: from another thread");
}
#endif

TEST_F(AppLog, InstalledSinkReceivesEveryRepeat) {
    AppLogMgr& log = AppLogMgr::get();
    const CerrCapture capture;
    const Entry held{AppLogInforTypes::Warning, "held"};
    logTimes(held, 11);
    std::vector<Entry> received;
    log.setSink([&received](AppLogInforTypes type, const std::string& text) { received.push_back({type, text}); });
    // The default sink's count came out before the installed sink took over.
    const std::string before =
        timesOver("[warning] held\n", 10) + "[warning] the previous entry was repeated 1 more time: held\n";
    EXPECT_EQ(capture.text(), before);
    logTimes(held, 20);
    log.setSink({});
    ASSERT_EQ(received.size(), 20U);
    for (const Entry& entry : received) {
        EXPECT_EQ(entry.type, held.type);
        EXPECT_EQ(entry.text, held.text);
    }
    // Back on the default sink, the first entry is written whatever came before.
    logTimes(held, 1);
    EXPECT_EQ(capture.text(), before + "[warning] held\n");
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
    for (int i = 0; i < 11; ++i) {
        log.appLog(AppLogInforTypes::Warning, "held");
        log.appLog(AppLogInforTypes::Debug, "dropped");
    }
    log.appLog(AppLogInforTypes::Error, "next");
    EXPECT_EQ(capture.text(), timesOver("[warning] held\n", 10) +
                                  "[warning] the previous entry was repeated 1 more time: held\n[error] next\n");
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
