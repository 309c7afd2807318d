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

TEST(EmulatorExitStatusDocs, TheReadmeAndTheManPageListEveryStatusAndNoOther) {
#ifdef _WIN32
    GTEST_SKIP() << "the docs are the same for every build; the native suite reads them";
#endif
    const std::set<int> statuses = TestSupport::statusesOf(kExitStatuses);
    EXPECT_EQ(
        TestSupport::statusesOf(TestSupport::exitStatusTable(
            TestSupport::readFile(BRISVANE_SOURCE_DIR "/Tools/PreferencesEmulator/README.md"), "### Exit status")),
        statuses);
    EXPECT_EQ(TestSupport::manPageExitStatuses(
                  TestSupport::readFile(BRISVANE_SOURCE_DIR "/packaging/man/brisvane-prefs-emulator.h2m")),
              statuses);
}

} // namespace
} // namespace BrisvaneEmulator
