// Which buffer a thread gets back for its next large body. A buffer handed
// back stays alive in the thread's keeping, so a take that returns its
// address returned that very buffer, not a fresh allocation that happened to
// land at the same place.
#include "BodyBuffers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace Qelt::detail {
namespace {

constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kNoCap = 64 * kMiB;

// Where a buffer's bytes are, as a number to compare, never to read.
std::uintptr_t addressOf(const std::string& buffer) {
    return reinterpret_cast<std::uintptr_t>(buffer.data());
}

std::string bufferOf(std::size_t capacity) {
    std::string buffer;
    buffer.reserve(capacity);
    buffer.assign(100, 'x');
    return buffer;
}

// Each case on a thread of its own, which starts with nothing kept.
template <typename Case> void onFreshThread(const Case& run) {
    std::thread(run).join();
}

// Hands the thread a buffer of that capacity to keep; where its bytes are.
std::uintptr_t keepBufferOf(std::size_t capacity) {
    std::string buffer = bufferOf(capacity);
    const std::uintptr_t address = addressOf(buffer);
    BodyBuffers::keep(std::move(buffer), kNoCap);
    // A number taken before the move, never read through.
    return address; // NOLINT(clang-analyzer-cplusplus.InnerPointer)
}

TEST(BodyBuffers, ABodyThatFillsHalfTheKeptBufferGetsItBackEmpty) {
    if (!BodyBuffers::kKeepsBuffers) {
        GTEST_SKIP() << "no buffer is kept on this platform";
    }
    onFreshThread([] {
        const std::uintptr_t address = keepBufferOf(kMiB);
        const std::string next = BodyBuffers::take(kMiB / 2 + 1);
        EXPECT_EQ(addressOf(next), address);
        EXPECT_TRUE(next.empty());
    });
}

TEST(BodyBuffers, ASmallBodyLeavesTheKeptBufferForALargeOne) {
    if (!BodyBuffers::kKeepsBuffers) {
        GTEST_SKIP() << "no buffer is kept on this platform";
    }
    onFreshThread([] {
        const std::uintptr_t address = keepBufferOf(kMiB);
        const std::string small = BodyBuffers::take(kMiB / 4);
        EXPECT_NE(addressOf(small), address);
        EXPECT_GE(small.capacity(), kMiB / 4);
        const std::string large = BodyBuffers::take(kMiB);
        EXPECT_EQ(addressOf(large), address);
    });
}

TEST(BodyBuffers, TheLargerBufferIsKeptAndTheCapHolds) {
    if (!BodyBuffers::kKeepsBuffers) {
        GTEST_SKIP() << "no buffer is kept on this platform";
    }
    onFreshThread([] {
        BodyBuffers::keep(bufferOf(kMiB), kNoCap);
        const std::uintptr_t largerAddress = keepBufferOf(2 * kMiB);
        // Over the cap, and too small to keep: neither replaces it.
        BodyBuffers::keep(bufferOf(4 * kMiB), 3 * kMiB);
        BodyBuffers::keep(bufferOf(BodyBuffers::kFewestKeptBytes / 2), kNoCap);
        EXPECT_EQ(addressOf(BodyBuffers::take(2 * kMiB)), largerAddress);
    });
}

} // namespace
} // namespace Qelt::detail
