#include "Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace BrisvaneEmulator {
namespace {
using namespace std::chrono_literals;

// A sink that can be stopped the way a full pipe stops a writer: while closed,
// every write waits until it is opened again.
class Gate {
public:
    void close() {
        const std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open() {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits up to ten seconds for a write to be held at the closed gate.
    bool waitForHeldWrite() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [this] { return m_held > 0; });
    }
    std::string written() {
        const std::lock_guard lock(m_mutex);
        return m_written;
    }

    Logger::Sink sink() {
        return [this](std::string_view text) {
            std::unique_lock lock(m_mutex);
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
            --m_held;
            m_written += text;
        };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_held = 0;
    std::string m_written;
};

TEST(LoggerTest, WritesEachLineWhole) {
    Gate gate;
    Logger logger(LogLevel::Info, gate.sink());
    logger.info("first");
    logger.debug("below the level");
    logger.error("second");
    ASSERT_TRUE(logger.flush(10s));
    EXPECT_EQ(gate.written(), "first\nsecond\n");
}

// Lines logged while the output is stuck are dropped once the queue is full,
// without the caller waiting, and the count shows where they were missing.
TEST(LoggerTest, DropsAndCountsWhatCannotBeQueuedWhileTheOutputIsStuck) {
    auto gate = std::make_shared<Gate>();
    constexpr std::size_t capacity = 100;
    Logger logger(LogLevel::Info, gate->sink(), capacity);
    gate->close();
    logger.info("held in the sink");
    ASSERT_TRUE(gate->waitForHeldWrite());

    // Nine lines of ten bytes, each with its line break, fill the queue; the
    // other eleven are dropped. Logging must return although nothing is written.
    auto logging = std::async(std::launch::async, [&logger] {
        for (int i = 0; i < 20; ++i) {
            logger.info("line-" + std::to_string(10000 + i));
        }
    });
    ASSERT_EQ(logging.wait_for(10s), std::future_status::ready) << "logging waited for the stuck output";

    gate->open();
    ASSERT_TRUE(logger.flush(10s));
    logger.info("after");
    ASSERT_TRUE(logger.flush(10s));
    std::string expected = "held in the sink\n";
    for (int i = 0; i < 9; ++i) {
        expected += "line-" + std::to_string(10000 + i) + "\n";
    }
    expected += "11 log lines dropped\nafter\n";
    EXPECT_EQ(gate->written(), expected);
}

TEST(LoggerTest, ReportsDropsAtTheEndToo) {
    Gate gate;
    {
        Logger logger(LogLevel::Info, gate.sink(), 10);
        gate.close();
        logger.info("held");
        ASSERT_TRUE(gate.waitForHeldWrite());
        logger.info("0123456789");
        logger.info("0123456789");
        gate.open();
    }
    EXPECT_EQ(gate.written(), "held\n2 log lines dropped\n");
}

// An output that never takes anything does not keep the logger from ending.
TEST(LoggerTest, EndsWithoutWaitingForAnOutputThatNeverReturns) {
    auto gate = std::make_shared<Gate>();
    auto ended = std::async(std::launch::async, [gate] {
        Logger logger(LogLevel::Info, [gate](std::string_view text) { gate->sink()(text); });
        gate->close();
        logger.info("held forever");
        gate->waitForHeldWrite();
    });
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    gate->open(); // lets the writer that was left behind finish
}

} // namespace
} // namespace BrisvaneEmulator
