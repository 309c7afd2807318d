#include <BrisvaneUserPreferencesSDK/LibraryVersion.h>
#include <BrisvaneUserPreferencesSDK/Version.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using Qelt::BrisvaneUserPreferencesSDK::versionString;

TEST(LibraryVersion, IsTheVersionOfTheHeadersItWasBuiltWith) {
    const char* const version = versionString();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, BRISVANE_PREFERENCES_SDK_VERSION_STRING);
    // The text and the numbers come from the same project version.
    EXPECT_EQ(std::string(version), std::to_string(BRISVANE_PREFERENCES_SDK_VERSION_MAJOR) + "." +
                                        std::to_string(BRISVANE_PREFERENCES_SDK_VERSION_MINOR) + "." +
                                        std::to_string(BRISVANE_PREFERENCES_SDK_VERSION_PATCH));
    // The library's own text, not one made per call.
    EXPECT_EQ(versionString(), version);
}

} // namespace
