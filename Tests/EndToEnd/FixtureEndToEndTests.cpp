// The client library against an emulator that a CTest fixture started, with
// the fixture's settings and token, as an application's tests use it.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>
#include <Qelt/HTTPClient.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;

std::string fixtureUrl() {
    const std::optional<std::string> url = Testing::emulatorUrlFromFixture();
    EXPECT_TRUE(url) << "no emulator fixture: run through CTest";
    return url.value_or("http://127.0.0.1:1");
}

BrisvaneUserPreferencesSDKImpl clientWithToken(const std::string& scope, const std::optional<std::string>& token) {
    Qelt::HTTPClientOptions options;
    options.tokenProvider = [token] { return token; };
    return {fixtureUrl(), scope, "alice", std::make_shared<Qelt::HTTPClient>(true, options)};
}

TEST(EmulatorFixture, ServesWithTheFixturesSettingsAndToken) {
    const BrisvaneUserPreferencesSDKImpl client = clientWithToken("demo-app", BRISVANE_FIXTURE_TOKEN);
    const Error written = client.setPreference("theme", "dark");
    ASSERT_TRUE(written.isOk()) << written.message;
    const auto [settings, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    EXPECT_EQ(settings, (SettingsMap{{"theme", "dark"}, {"fontSize", "12"}, {"language", "en"}, {"beta", "off"}}));
    EXPECT_TRUE(client.clearPreference("theme").isOk());
}

TEST(EmulatorFixture, RefusesRequestsWithoutTheToken) {
    const BrisvaneUserPreferencesSDKImpl client = clientWithToken("demo-app", std::nullopt);
    const Error written = client.setPreference("theme", "dark");
    EXPECT_EQ(written.code, ErrorCode::RequestFailed);
    EXPECT_EQ(written.message.rfind("Code: 401", 0), 0U) << written.message;
}

} // namespace
