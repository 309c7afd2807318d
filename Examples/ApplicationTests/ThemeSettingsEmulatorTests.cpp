// Integration tests of the application's code against the local emulator,
// which the CTest fixtures of brisvane_add_emulator_fixture start: one that
// serves, one whose every request meets an injected 503.

#include "ThemeSettings.h"

#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;

TEST(ThemeSettingsAgainstTheEmulator, KeepsTheThemeOrFallsBack) {
    const std::optional<std::string> url = Testing::emulatorUrlFromFixture();
    ASSERT_TRUE(url) << "run through CTest, which starts the emulator";
    const BrisvaneUserPreferencesSDKImpl client(*url, "my-app", "alice");
    const ThemeSettings settings(client);
    // The fixture's service answers; the unavailable one fails every
    // request with 503, and the application falls back.
    if (std::string(EMULATOR_EXPECTATION) == "serving") {
        EXPECT_TRUE(settings.setTheme("dark"));
        EXPECT_EQ(settings.theme(), "dark");
    } else {
        EXPECT_FALSE(settings.setTheme("dark"));
        EXPECT_EQ(settings.theme(), "light");
    }
}

} // namespace
