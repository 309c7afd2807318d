/// @file
/// The URL of the emulator that a CTest fixture of
/// brisvane_add_emulator_fixture started for the running test.
#pragma once

#include <cstdlib>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <string>

namespace Qelt::BrisvaneUserPreferencesSDK::Testing {

/// The environment variable through which a test that requires an emulator
/// fixture learns where the fixture wrote the emulator's URL.
inline constexpr const char* kEmulatorUrlFileVariable = "BRISVANE_EMULATOR_URL_FILE";

/// The fixture's emulator URL, such as "http://127.0.0.1:40123", read from the
/// file that BRISVANE_EMULATOR_URL_FILE names; std::nullopt when the variable
/// is unset (the test runs without the fixture) or the file cannot be read or
/// is empty. Call it from the test, not from static initialisation.
inline std::optional<std::string> emulatorUrlFromFixture() {
    std::string path;
#ifdef _MSC_VER
    // getenv is deprecated there for its shared buffer.
    char* value = nullptr;
    std::size_t size = 0;
    if (_dupenv_s(&value, &size, kEmulatorUrlFileVariable) != 0 || value == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
    path = value;
#else
    const char* value = std::getenv(kEmulatorUrlFileVariable); // NOLINT(concurrency-mt-unsafe): read only
    if (value == nullptr) {
        return std::nullopt;
    }
    path = value;
#endif
    std::ifstream file(path, std::ios::binary);
    std::string url;
    std::getline(file, url);
    while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) {
        url.pop_back();
    }
    if (url.empty()) {
        return std::nullopt;
    }
    return url;
}

} // namespace Qelt::BrisvaneUserPreferencesSDK::Testing
