// An application with the client library built inside its own build: it
// includes the library by its folder, is compiled as C++20 only because the
// library asks for it, and makes one request to a closed port on loopback to
// show that every library it needs is built and found.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/Version.h>
#include <Qelt/HTTPClient.h>

#include <chrono>
#include <cstdio>
#include <memory>

static_assert(__cplusplus >= 202002L, "the library's compile features should make this C++20");

int main() {
    using namespace Qelt::BrisvaneUserPreferencesSDK;

    Qelt::HTTPClientOptions options;
    options.connectTimeout = std::chrono::seconds(5);
    options.totalTimeout = std::chrono::seconds(10);
    // Port 1 on loopback: nothing listens there, so the request is refused.
    const BrisvaneUserPreferencesSDKImpl preferences("http://127.0.0.1:1", "app", "alice",
                                                     std::make_shared<Qelt::HTTPClient>(true, options));
    const auto [value, error] = preferences.getPreference("theme");
    std::printf("client library %s: %s\n", BRISVANE_PREFERENCES_SDK_VERSION_STRING, error.message.c_str());
    return error.code == ErrorCode::RequestFailed ? 0 : 1;
}
