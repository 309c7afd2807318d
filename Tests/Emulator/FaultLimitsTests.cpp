// The shipped test support's EmulatorFault checks its values against what
// the emulator takes, so that a mistake fails in the test that made it; the
// two write their limits each on their own side. Here each limit of one is
// fed to the other's parser, so that a limit changed on one side only fails
// a test rather than a user's.
#include "FaultInjector.h"

#include <BrisvaneUserPreferencesSDK/testing/FaultInjectingHttpClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace BrisvaneEmulator {
namespace {
using Qelt::BrisvaneUserPreferencesSDK::Testing::EmulatorFault;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FaultLimitsTest, TheEmulatorReadsTheLargestValuesTheTestSupportMakes) {
    EXPECT_EQ(EmulatorFault::kMaxLatency, maxLatency);
    EXPECT_EQ(static_cast<unsigned long long>(EmulatorFault::kMaxRetryAfter.count()), maxRetryAfterSeconds);

    const FaultInstruction lowest = parseFaultInstruction(EmulatorFault::status(400).headerValue());
    EXPECT_EQ(lowest.status, 400U);
    const FaultInstruction highest =
        parseFaultInstruction(EmulatorFault::status(599).withRetryAfter(EmulatorFault::kMaxRetryAfter).headerValue());
    EXPECT_EQ(highest.status, 599U);
    EXPECT_EQ(highest.retryAfterSeconds, static_cast<unsigned>(EmulatorFault::kMaxRetryAfter.count()));
    const FaultInstruction slowest = parseFaultInstruction(
        EmulatorFault::drop().withLatency(milliseconds(0), EmulatorFault::kMaxLatency).headerValue());
    EXPECT_TRUE(slowest.drop);
    EXPECT_EQ(slowest.latency, (LatencyRange{milliseconds(0), EmulatorFault::kMaxLatency}));
}

TEST(FaultLimitsTest, BothRefuseWhatIsJustBeyondALimit) {
    EXPECT_THROW(EmulatorFault::status(399), std::invalid_argument);
    EXPECT_THROW(parseFaultInstruction("status=399"), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::status(600), std::invalid_argument);
    EXPECT_THROW(parseFaultInstruction("status=600"), std::invalid_argument);

    const seconds longRetry = EmulatorFault::kMaxRetryAfter + seconds(1);
    EXPECT_THROW(EmulatorFault::status(503).withRetryAfter(longRetry), std::invalid_argument);
    EXPECT_THROW(parseFaultInstruction("status=503; retry-after=" + std::to_string(longRetry.count())),
                 std::invalid_argument);

    const milliseconds longWait = EmulatorFault::kMaxLatency + milliseconds(1);
    EXPECT_THROW(EmulatorFault::delay(longWait), std::invalid_argument);
    EXPECT_THROW(parseFaultInstruction("latency=" + std::to_string(longWait.count())), std::invalid_argument);
}

} // namespace
} // namespace BrisvaneEmulator
