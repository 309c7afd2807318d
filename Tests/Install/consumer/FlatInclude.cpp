// An application written to the service's documentation: it includes the
// library by the header's bare name, and checks the version it was built
// against (EXPECTED_VERSION, given on its command line) in every form
// Version.h gives it.

#include "BrisvaneUserPreferencesSDK.h"

#include <BrisvaneUserPreferencesSDK/Version.h>

#include <cstdio>
#include <cstring>

#define BRISVANE_TEXT(x) #x
#define BRISVANE_NUMBER_TEXT(x) BRISVANE_TEXT(x)

int main() {
    const char* const fromNumbers =
        BRISVANE_NUMBER_TEXT(BRISVANE_PREFERENCES_SDK_VERSION_MAJOR) "." BRISVANE_NUMBER_TEXT(
            BRISVANE_PREFERENCES_SDK_VERSION_MINOR) "." BRISVANE_NUMBER_TEXT(BRISVANE_PREFERENCES_SDK_VERSION_PATCH);
    std::printf("%s\n", BRISVANE_PREFERENCES_SDK_VERSION_STRING);
    if (std::strcmp(BRISVANE_PREFERENCES_SDK_VERSION_STRING, EXPECTED_VERSION) != 0 ||
        std::strcmp(fromNumbers, EXPECTED_VERSION) != 0) {
        std::fprintf(stderr, "Version.h says %s (%s), expected %s\n", BRISVANE_PREFERENCES_SDK_VERSION_STRING,
                     fromNumbers, EXPECTED_VERSION);
        return 1;
    }
    // A call into the library, so that it is linked and loaded.
    return Qelt::BrisvaneUserPreferencesSDK::Error::createOk().isOk() ? 0 : 1;
}
