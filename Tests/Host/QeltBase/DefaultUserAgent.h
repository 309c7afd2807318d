#pragma once

#include <string>

namespace Qelt {

// The documented default User-Agent on the platforms the project is built
// for: the version, then the system and processor.
inline std::string expectedDefaultUserAgent() {
#ifdef _WIN32
    return "QeltHTTPClient/" BRISVANE_TEST_PROJECT_VERSION " (Windows x86_64)";
#else
    return "QeltHTTPClient/" BRISVANE_TEST_PROJECT_VERSION " (Linux x86_64)";
#endif
}

} // namespace Qelt
