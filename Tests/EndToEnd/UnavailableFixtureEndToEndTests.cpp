// The client library against an emulator fixture started to fail every
// request with 503, as an application's tests of its fallbacks use one.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;

TEST(UnavailableEmulatorFixture, EveryOperationMeetsTheInjectedFailure) {
    const std::optional<std::string> url = Testing::emulatorUrlFromFixture();
    ASSERT_TRUE(url) << "no emulator fixture: run through CTest";
    const BrisvaneUserPreferencesSDKImpl client(*url, "app", "alice");
    const Error written = client.setPreference("theme", "dark");
    EXPECT_EQ(written.code, ErrorCode::RequestFailed);
    EXPECT_EQ(written.message.rfind("Code: 503", 0), 0U) << written.message;
    const auto [value, read] = client.getPreference("theme");
    EXPECT_EQ(read.message.rfind("Code: 503", 0), 0U) << read.message;
}

} // namespace
