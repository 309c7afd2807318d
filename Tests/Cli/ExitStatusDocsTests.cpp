// The tool's exit statuses as its docs list them, against the one table the
// tool writes its --help from.
#include "ExitStatus.h"
#include "PreferencesCli.h"

#include <TestSupport/ExitStatusDocs.h>
#include <TestSupport/ScratchFiles.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>

namespace BrisvanePrefsCli {
namespace {

// Numbers must agree in both directions, so a row too many in the README fails as surely as one
// missing. Wording is compared for statuses 2 to 5 alone.
TEST(ExitStatusDocs, TheReadmeListsEveryStatusTheToolHasAndNoOther) {
#ifdef _WIN32
    GTEST_SKIP() << "the docs are the same for every build; the native suite reads them";
#endif
    const std::map<int, std::string> rows = TestSupport::exitStatusTable(
        TestSupport::readFile(BRISVANE_SOURCE_DIR "/Tools/PreferencesCli/README.md"), "## Exit status");
    EXPECT_EQ(TestSupport::statusesOf(rows), TestSupport::statusesOf(kExitStatuses));
    // The library's codes by their names.
    for (const BrisvaneTools::ExitStatus& entry : kExitStatuses) {
        // A status without a row has already failed the comparison above, which lets the test go
        // on; contains() then keeps rows.at() from throwing here.
        if (entry.status >= 2 && entry.status <= 5 && rows.contains(entry.status)) {
            // The row needs only to contain the meaning, so the README may say more around it.
            EXPECT_NE(rows.at(entry.status).find(entry.meaning), std::string::npos)
                << entry.status << " " << entry.meaning;
        }
    }
}

TEST(ExitStatusDocs, TheManPageListsEveryStatusTheToolHasAndNoOther) {
#ifdef _WIN32
    GTEST_SKIP() << "the docs are the same for every build; the native suite reads them";
#endif
    // Only the numbers are compared here, not the wording beside them.
    EXPECT_EQ(TestSupport::manPageExitStatuses(
                  TestSupport::readFile(BRISVANE_SOURCE_DIR "/packaging/man/brisvane-prefs.h2m")),
              TestSupport::statusesOf(kExitStatuses));
}

TEST(ExitStatusDocs, TheHelpListsEveryStatus) {
    std::ostringstream out;
    std::ostringstream err;
    // Unlike main's argv, this array has no null pointer at its end, so run() must stay within
    // argc.
    const std::array<const char*, 2> argv{"brisvane-prefs", "--help"};
    EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data(), out, err), kExitOk);
    // The closing period is part of the match, so a list that runs on past the table's last entry
    // fails.
    EXPECT_NE(out.str().find("Exit status: " + BrisvaneTools::exitStatusSummary(kExitStatuses) + "."),
              std::string::npos)
        << out.str();
}

} // namespace
} // namespace BrisvanePrefsCli
