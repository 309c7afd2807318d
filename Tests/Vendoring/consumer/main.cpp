// An application with the client library built inside its own build: it
// includes the library by its folder and is compiled as C++20 only because the
// library asks for it. Run by CTest with an emulator fixture, it writes and
// reads a preference there; run alone, it makes one request to a closed port
// on loopback. Either way every library it needs is built and found.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/Version.h>
#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>
#include <Qelt/HTTPClient.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

static_assert(__cplusplus >= 202002L, "the library's compile features should make this C++20");

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;

std::shared_ptr<Qelt::HTTPClient> httpClient() {
    Qelt::HTTPClientOptions options;
    options.setConnectTimeout(std::chrono::seconds(5));
    options.setTotalTimeout(std::chrono::seconds(10));
    return std::make_shared<Qelt::HTTPClient>(true, options);
}

int roundTripThroughEmulator(const std::string& url) {
    const BrisvaneUserPreferencesSDKImpl preferences(url, "vendored-app", "alice", httpClient());
    const Error written = preferences.setPreference("theme", "dark");
    if (!written.isOk()) {
        std::printf("writing to the emulator at %s failed: %s\n", url.c_str(), written.message.c_str());
        return 1;
    }
    const auto [value, error] = preferences.getPreference("theme");
    std::printf("client library %s against the emulator at %s: theme=%s %s\n", BRISVANE_PREFERENCES_SDK_VERSION_STRING,
                url.c_str(), value.c_str(), error.message.c_str());
    return error.isOk() && value == "dark" ? 0 : 1;
}

int refusedOnClosedPort() {
    // Port 1 on loopback: nothing listens there, so the request is refused.
    const BrisvaneUserPreferencesSDKImpl preferences("http://127.0.0.1:1", "vendored-app", "alice", httpClient());
    const auto [value, error] = preferences.getPreference("theme");
    std::printf("client library %s: %s\n", BRISVANE_PREFERENCES_SDK_VERSION_STRING, error.message.c_str());
    return error.code == ErrorCode::RequestFailed ? 0 : 1;
}

} // namespace

int main() {
    const std::optional<std::string> url = Testing::emulatorUrlFromFixture();
    return url ? roundTripThroughEmulator(*url) : refusedOnClosedPort();
}
