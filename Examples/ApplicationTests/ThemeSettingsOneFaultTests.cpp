// Integration tests of how the application's code copes when one request
// fails, against the fixture's serving emulator: the shipped
// FaultInjectingHttpClient asks the emulator to fail just the next request,
// so tests that share the emulator are not disturbed.

#include "ThemeSettings.h"

#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>
#include <BrisvaneUserPreferencesSDK/testing/FaultInjectingHttpClient.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Testing::EmulatorFault;
using Testing::FaultInjectingHttpClient;

// Each test has a user of its own: the fixture's tests may run in parallel.
class ThemeSettingsWhenOneRequestFails : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<std::string> url = Testing::emulatorUrlFromFixture();
        ASSERT_TRUE(url) << "run through CTest, which starts the emulator";
        m_client.emplace(*url, "my-app", ::testing::UnitTest::GetInstance()->current_test_info()->name(), m_http);
    }

    const std::shared_ptr<FaultInjectingHttpClient> m_http = std::make_shared<FaultInjectingHttpClient>();
    std::optional<BrisvaneUserPreferencesSDKImpl> m_client;
};

TEST_F(ThemeSettingsWhenOneRequestFails, AFailedReadFallsBackAndTheNextReadSucceeds) {
    const ThemeSettings settings(*m_client);
    ASSERT_TRUE(settings.setTheme("dark"));

    m_http->failNext(EmulatorFault::status(503));
    EXPECT_EQ(settings.theme(), "light");
    EXPECT_EQ(settings.theme(), "dark");
}

TEST_F(ThemeSettingsWhenOneRequestFails, AWriteLostWithItsConnectionKeepsTheOldTheme) {
    const ThemeSettings settings(*m_client);
    ASSERT_TRUE(settings.setTheme("dark"));

    m_http->failNext(EmulatorFault::drop());
    EXPECT_FALSE(settings.setTheme("light"));
    EXPECT_EQ(settings.theme(), "dark");
}

} // namespace
