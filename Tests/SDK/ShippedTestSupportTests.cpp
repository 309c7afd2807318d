// The test support that applications use: the mock of the interface and the
// scripted HTTP client, as an application's own tests would use them.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/mocks/MockUserPreferences.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Mocks::MockUserPreferences;
using ::testing::Return;
using Testing::ScriptedHttpClient;

// Application code under test: it knows only the interface.
std::string themeOrDefault(const BrisvaneUserPreferencesSDKInterface& preferences) {
    const auto [theme, read] = preferences.getPreference("theme");
    return read.isOk() ? theme : "light";
}

TEST(ShippedMock, StandsInForTheClientInApplicationCode) {
    MockUserPreferences preferences;
    EXPECT_CALL(preferences, getPreference("theme"))
        .WillOnce(Return(std::pair<std::string, Error>("dark", Error::createOk())))
        .WillOnce(Return(std::pair<std::string, Error>("", Error::create(ErrorCode::RequestFailed, "Code: 503"))));
    EXPECT_EQ(themeOrDefault(preferences), "dark");
    EXPECT_EQ(themeOrDefault(preferences), "light");
}

TEST(ShippedMock, ACallWithoutAnActionSaysSo) {
    ::testing::NiceMock<MockUserPreferences> preferences;
    const Error written = preferences.setPreference("k", "v");
    EXPECT_EQ(written.code, ErrorCode::Unknown);
    EXPECT_EQ(written.message, "MockUserPreferences: no action set for setPreference");
    EXPECT_EQ(preferences.getAllSettings().second.message, "MockUserPreferences: no action set for getAllSettings");
}

TEST(ShippedScriptedHttpClient, AnswersInOrderThenByDefault) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "app", "alice", http);
    http->enqueue(503, "busy", {{"Retry-After", "1"}});
    http->enqueue(200, R"({"value":"dark"})");
    http->enqueueTransportFailure("Connection refused");

    EXPECT_EQ(client.getPreference("theme").second.message, "Code: 503 Message: busy");
    EXPECT_EQ(client.getPreference("theme").first, "dark");
    EXPECT_EQ(client.getPreference("theme").second.message, "Code: 0 Message: Connection refused");
    EXPECT_EQ(http->pendingSteps(), 0U);
    // Nothing scripted: a transport failure that says so, then the default.
    EXPECT_EQ(
        client.clearPreference("theme").message,
        "Code: 0 Message: ScriptedHttpClient: no answer scripted for http://svc/v1/preference/app/user/alice/theme");
    http->setDefaultAnswer(Qelt::HTTPResponse(204, ""));
    EXPECT_TRUE(client.clearPreference("theme").isOk());

    const std::vector<Qelt::HTTPRequest> sent = http->requests();
    ASSERT_EQ(sent.size(), 5U);
    EXPECT_EQ(sent[3].getMethod(), Qelt::HTTPRequest::Method::Delete);
    EXPECT_EQ(sent[3].getURL(), "http://svc/v1/preference/app/user/alice/theme");
    // The operations' callbacks pointed into calls that have returned: a
    // recorded request has none left to deliver to.
    for (const Qelt::HTTPRequest& request : sent) {
        EXPECT_FALSE(request.hasCallback());
        request.deliver(Qelt::HTTPResponse(200, R"({"value":"late"})"));
    }
    EXPECT_FALSE(http->lastRequest()->hasCallback());
}

TEST(ShippedScriptedHttpClient, RecordsEveryRequestFromManyThreads) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    http->setDefaultAnswer(Qelt::HTTPResponse(204, ""));
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "app", "alice", http);
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 50;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&client, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                EXPECT_TRUE(client.setPreference("k" + std::to_string(t), std::to_string(i)).isOk());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(http->requestCount(), static_cast<std::size_t>(kThreads * kCallsPerThread));
}

TEST(ShippedScriptedHttpClient, ABatchGivesEachRequestItsAnswer) {
    ScriptedHttpClient http;
    http.enqueue(200, "first");
    http.enqueue(404, "second");
    std::vector<std::string> delivered;
    std::vector<Qelt::HTTPRequest> batch(2, Qelt::HTTPRequest(BOOST_CURRENT_LOCATION));
    for (Qelt::HTTPRequest& request : batch) {
        request.setCallback(
            [&delivered](const Qelt::HTTPResponse& response) { delivered.push_back(response.getData()); });
    }
    std::vector<int> statuses;
    http.whenAllRequests(
        batch,
        [&statuses](const std::vector<Qelt::HTTPResponse>& responses) {
            for (const Qelt::HTTPResponse& response : responses) {
                statuses.push_back(response.getCode());
            }
        },
        Qelt::HTTPRequest::ExecutionType::Sequential);
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
}

} // namespace
