// The emulator's exit statuses as its README and man page list them, against
// the one table its --help is written from (the --help itself is checked by
// the end-to-end tests, which run the program).
#include "ExitStatus.h"

#include <TestSupport/ExitStatusDocs.h>
#include <TestSupport/ScratchFiles.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace BrisvaneEmulator {
namespace {

std::set<int> emulatorStatuses() {
    std::set<int> statuses;
    for (const BrisvaneTools::ExitStatus& entry : kExitStatuses) {
        statuses.insert(entry.status);
    }
    return statuses;
}

TEST(EmulatorExitStatusDocs, TheReadmeAndTheManPageListEveryStatusAndNoOther) {
#ifdef _WIN32
    GTEST_SKIP() << "the docs are the same for every build; the native suite reads them";
#endif
    std::set<int> inReadme;
    for (const auto& [status, text] : TestSupport::exitStatusTable(
             TestSupport::readFile(BRISVANE_SOURCE_DIR "/Tools/PreferencesEmulator/README.md"), "### Exit status")) {
        inReadme.insert(status);
    }
    EXPECT_EQ(inReadme, emulatorStatuses());
    EXPECT_EQ(TestSupport::manPageExitStatuses(
                  TestSupport::readFile(BRISVANE_SOURCE_DIR "/packaging/man/brisvane-prefs-emulator.h2m")),
              emulatorStatuses());
}

} // namespace
} // namespace BrisvaneEmulator
