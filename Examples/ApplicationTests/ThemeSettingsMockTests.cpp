// Unit tests of the application's code with the shipped mock: no network.

#include "ThemeSettings.h"

#include <BrisvaneUserPreferencesSDK/mocks/MockUserPreferences.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using ::testing::_;
using ::testing::Return;

std::pair<std::string, Error> stored(const std::string& value) {
    return {value, Error::createOk()};
}

// theme() falls back on the error alone, whatever its message, so the 404 and 503 cases below take
// the same path.
std::pair<std::string, Error> failed(const std::string& message) {
    return {"", Error::create(ErrorCode::RequestFailed, message)};
}

TEST(ThemeSettingsWithAMock, ReadsTheStoredThemeAndFallsBackOtherwise) {
    Mocks::MockUserPreferences preferences;
    // The answers are used up in this order, one for each theme() call below; a fifth call or a
    // missing one fails the test. "purple" comes with an ok error, so only the check of the value
    // turns it into "light".
    EXPECT_CALL(preferences, getPreference("theme"))
        .WillOnce(Return(stored("dark")))
        .WillOnce(Return(failed("Code: 404")))
        .WillOnce(Return(failed("Code: 503")))
        .WillOnce(Return(stored("purple")));
    const ThemeSettings settings(preferences);
    EXPECT_EQ(settings.theme(), "dark");
    EXPECT_EQ(settings.theme(), "light");
    EXPECT_EQ(settings.theme(), "light");
    EXPECT_EQ(settings.theme(), "light");
}

TEST(ThemeSettingsWithAMock, StoresOnlyKnownThemes) {
    Mocks::MockUserPreferences preferences;
    EXPECT_CALL(preferences, setPreference("theme", "dark")).WillOnce(Return(Error::createOk()));
    // Fails the test if "purple" reaches the client under any key, which the false result alone
    // would not show.
    EXPECT_CALL(preferences, setPreference(_, "purple")).Times(0);
    const ThemeSettings settings(preferences);
    EXPECT_TRUE(settings.setTheme("dark"));
    EXPECT_FALSE(settings.setTheme("purple"));
}

} // namespace
