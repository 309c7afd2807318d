// The client library against an emulator that a CTest fixture started, with
// the fixture's settings and token, as an application's tests use it, and
// with faults asked for one request at a time.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>
#include <BrisvaneUserPreferencesSDK/testing/FaultInjectingHttpClient.h>
#include <Qelt/HTTPClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;

std::string fixtureUrl() {
    const std::optional<std::string> url = Testing::emulatorUrlFromFixture();
    EXPECT_TRUE(url) << "no emulator fixture: run through CTest";
    // ASSERT_TRUE cannot be used in a function that returns a value, so the test goes on after the
    // recorded failure and needs some URL to go on with.
    return url.value_or("http://127.0.0.1:1");
}

std::shared_ptr<Qelt::HTTPClient> httpClientWithToken(const std::optional<std::string>& token) {
    Qelt::HTTPClientOptions options;
    options.setTokenProvider([token] { return token; });
    return std::make_shared<Qelt::HTTPClient>(true, options);
}

BrisvaneUserPreferencesSDKImpl clientWithToken(const std::string& scope, const std::optional<std::string>& token) {
    return {fixtureUrl(), scope, "alice", httpClientWithToken(token)};
}

// The library puts the HTTP status at the front of the message, so 503 is recognised by "Code:
// 503" and the text after it is free to vary.
bool failedWithStatus(const Error& error, int status) {
    return error.code == ErrorCode::RequestFailed && error.message.rfind("Code: " + std::to_string(status), 0) == 0;
}

TEST(EmulatorFixture, ServesWithTheFixturesSettingsAndToken) {
    const BrisvaneUserPreferencesSDKImpl client = clientWithToken("demo-app", BRISVANE_FIXTURE_TOKEN);
    const Error written = client.setPreference("theme", "dark");
    ASSERT_TRUE(written.isOk()) << written.message;
    const auto [settings, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    // The comparison is exact: theme is the value just written, and the other three entries come
    // from the fixture's settings.
    EXPECT_EQ(settings, (SettingsMap{{"theme", "dark"}, {"fontSize", "12"}, {"language", "en"}, {"beta", "off"}}));
    // The emulator outlives this test, so the stored value is removed rather than left for a later
    // run.
    EXPECT_TRUE(client.clearPreference("theme").isOk());
}

// This uses the same user as the test above, which does no harm in parallel because the write is
// refused before it can change anything.
TEST(EmulatorFixture, RefusesRequestsWithoutTheToken) {
    const BrisvaneUserPreferencesSDKImpl client = clientWithToken("demo-app", std::nullopt);
    const Error written = client.setPreference("theme", "dark");
    EXPECT_EQ(written.code, ErrorCode::RequestFailed);
    EXPECT_EQ(written.message.rfind("Code: 401", 0), 0U) << written.message;
}

// Each test has a user of its own, since the fixture's tests run in parallel.
TEST(EmulatorFixtureWithFaults, TheNextRequestsMeetTheAskedFaultThenPass) {
    using Testing::EmulatorFault;
    const auto http = std::make_shared<Testing::FaultInjectingHttpClient>(httpClientWithToken(BRISVANE_FIXTURE_TOKEN));
    const BrisvaneUserPreferencesSDKImpl client(fixtureUrl(), "demo-app", "faulted-bob", http);
    ASSERT_TRUE(client.setPreference("theme", "dark").isOk());

    http->failNext(EmulatorFault::status(503).withRetryAfter(std::chrono::seconds(0)), 2);
    // The loop count must equal the 2 passed to failNext; the read after the loop then has to
    // succeed.
    for (int i = 0; i < 2; ++i) {
        const Error read = client.getPreference("theme").second;
        EXPECT_TRUE(failedWithStatus(read, 503)) << read.message;
    }
    const auto [theme, read] = client.getPreference("theme");
    EXPECT_TRUE(read.isOk()) << read.message;
    EXPECT_EQ(theme, "dark");

    // A dropped write is not applied.
    http->failNext(EmulatorFault::drop());
    const Error dropped = client.setPreference("theme", "light");
    // Status 0 stands for a request that got no HTTP response at all.
    EXPECT_TRUE(failedWithStatus(dropped, 0)) << dropped.message;
    EXPECT_EQ(client.getPreference("theme").first, "dark");

    // A header the emulator cannot follow is refused, not ignored.
    http->failNext("status=302");
    EXPECT_TRUE(failedWithStatus(client.clearPreference("theme"), 400));
    // Succeeds only if the refused removal left the value in place, since removing a missing key
    // is an error.
    EXPECT_TRUE(client.clearPreference("theme").isOk());
    EXPECT_EQ(http->pendingFaults(), 0U);
}

// 8 threads with 10 reads each make 80 requests, of which 13 must fail and 67 succeed. As 13 is
// more than one thread's 10 reads, no single thread can use up the faults, so the count has to
// hold across threads.
TEST(EmulatorFixtureWithFaults, RequestsFromManyThreadsTakeExactlyTheAskedFaults) {
    const auto http = std::make_shared<Testing::FaultInjectingHttpClient>(httpClientWithToken(BRISVANE_FIXTURE_TOKEN));
    const BrisvaneUserPreferencesSDKImpl client(fixtureUrl(), "demo-app", "faulted-carol", http);
    constexpr int kThreads = 8;
    constexpr int kReadsPerThread = 10;
    constexpr int kFaults = 13;
    http->failNext(Testing::EmulatorFault::status(502), kFaults);

    std::atomic<int> failed = 0;
    std::atomic<int> served = 0;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kReadsPerThread; ++i) {
                // No value is stored for this user, yet an unfaulted listing succeeds because the
                // fixture declares default settings.
                const Error read = client.getAllSettings().second;
                if (read.isOk()) {
                    ++served;
                } else {
                    EXPECT_TRUE(failedWithStatus(read, 502)) << read.message;
                    ++failed;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read after the joins, so both counters are final.
    EXPECT_EQ(failed, kFaults);
    EXPECT_EQ(served, kThreads * kReadsPerThread - kFaults);
}

} // namespace
