// A short tour of the client library: write, read, list and remove one
// preference of one user.
//
//   preferences-example BASE_URL SCOPE USER
//
// With the local service running (see Tools/PreferencesEmulator), for example:
//   preferences-example http://127.0.0.1:8080 my-app alice

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>

#include <iostream>
#include <string>

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using Qelt::BrisvaneUserPreferencesSDK::Error;

namespace {

void report(const std::string& step, const Error& outcome) {
    std::cout << step << ": "
              << (outcome.isOk()
                      ? "ok"
                      : "failed (code " + std::to_string(static_cast<int>(outcome.code)) + ") " + outcome.message)
              << '\n';
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " BASE_URL SCOPE USER\n";
        return 64;
    }

    // Without an HTTP client of its own, the client creates a default one.
    const BrisvaneUserPreferencesSDKImpl preferences(argv[1], argv[2], argv[3]);

    const Error written = preferences.setPreference("theme", "dark");
    report("set theme=dark", written);

    const auto [theme, read] = preferences.getPreference("theme");
    report("get theme", read);
    if (read.isOk()) {
        std::cout << "  theme = " << theme << '\n';
    }

    const auto [settings, listed] = preferences.getAllSettings();
    report("list", listed);
    for (const auto& [name, value] : settings) {
        std::cout << "  " << name << " = " << value << '\n';
    }

    report("clear theme", preferences.clearPreference("theme"));
    return written.isOk() && read.isOk() ? 0 : 1;
}
