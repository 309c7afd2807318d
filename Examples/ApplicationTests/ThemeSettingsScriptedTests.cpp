// Tests of the application's code over the real client, with the shipped
// scripted HTTP client standing in for the service: exactly what is sent, and
// how answers, failures included, come back.

#include "ThemeSettings.h"

#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Testing::ScriptedHttpClient;

TEST(ThemeSettingsOverTheClient, SendsOneWriteAndReadsAnswersAndFailures) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    const BrisvaneUserPreferencesSDKImpl client("http://prefs.test", "my-app", "alice", http);
    const ThemeSettings settings(client);

    http->enqueue(204);
    EXPECT_TRUE(settings.setTheme("dark"));
    const Qelt::HTTPRequest written = http->lastRequest().value();
    EXPECT_EQ(written.getMethod(), Qelt::HTTPRequest::Method::Put);
    EXPECT_EQ(written.getURL(), "http://prefs.test/v1/preference/my-app/user/alice/theme");
    EXPECT_EQ(written.getData(), R"({"value":"dark"})");

    http->enqueue(200, R"({"value":"dark"})");
    http->enqueue(503, "busy", {{"Retry-After", "1"}});
    http->enqueueTransportFailure("Connection refused");
    EXPECT_EQ(settings.theme(), "dark");
    EXPECT_EQ(settings.theme(), "light");
    EXPECT_EQ(settings.theme(), "light");
    EXPECT_EQ(http->requestCount(), 4U);
}

} // namespace
