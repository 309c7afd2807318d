// The tool's exit statuses as its docs list them, against the one table the
// tool writes its --help from.
#include "ExitStatus.h"
#include "PreferencesCli.h"

#include <TestSupport/ScratchFiles.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace BrisvanePrefsCli {
namespace {

// The statuses, each with the text of its rows, of the README's table under
// "## Exit status": "| 4 | `RequestFailed`: ..." rows.
std::map<int, std::string> readmeTable() {
    const std::string readme = TestSupport::readFile(BRISVANE_SOURCE_DIR "/Tools/PreferencesCli/README.md");
    const std::size_t section = readme.find("\n## Exit status\n");
    EXPECT_NE(section, std::string::npos) << "the README has no Exit status section";
    const std::string rest = readme.substr(section + 1);
    const std::string table = rest.substr(0, rest.find("\n## ", 1));
    std::map<int, std::string> rows;
    const std::regex row(R"(\n\| (\d+) \| ([^\n]*) \|)");
    for (auto match = std::sregex_iterator(table.begin(), table.end(), row); match != std::sregex_iterator(); ++match) {
        rows[std::stoi((*match)[1])] += (*match)[2].str() + " ";
    }
    return rows;
}

TEST(ExitStatusDocs, TheReadmeListsEveryStatusTheToolHasAndNoOther) {
#ifdef _WIN32
    GTEST_SKIP() << "the docs are the same for every build; the native suite reads them";
#endif
    const std::map<int, std::string> rows = readmeTable();
    std::set<int> documented;
    for (const auto& [status, text] : rows) {
        documented.insert(status);
    }
    std::set<int> statuses;
    for (const ExitStatus& entry : kExitStatuses) {
        statuses.insert(entry.status);
        // The library's codes by their names.
        if (entry.status >= 2 && entry.status <= 5) {
            EXPECT_NE(rows.contains(entry.status) ? rows.at(entry.status).find(entry.name) : std::string::npos,
                      std::string::npos)
                << entry.status << " " << entry.name;
        }
    }
    EXPECT_EQ(documented, statuses);
}

// The man page's EXIT STATUS section, written beside the page's generated
// options: a ".B <status>" line for each.
TEST(ExitStatusDocs, TheManPageListsEveryStatusTheToolHasAndNoOther) {
#ifdef _WIN32
    GTEST_SKIP() << "the docs are the same for every build; the native suite reads them";
#endif
    const std::string page = TestSupport::readFile(BRISVANE_SOURCE_DIR "/packaging/man/brisvane-prefs.h2m");
    const std::size_t section = page.find("[EXIT STATUS]\n");
    ASSERT_NE(section, std::string::npos) << "the man page has no EXIT STATUS section";
    const std::string rest = page.substr(section + 1);
    const std::string statusSection = rest.substr(0, rest.find("\n[", 1));
    std::set<int> documented;
    const std::regex status(R"(\n\.B (\d+)\n)");
    for (auto match = std::sregex_iterator(statusSection.begin(), statusSection.end(), status);
         match != std::sregex_iterator(); ++match) {
        documented.insert(std::stoi((*match)[1]));
    }
    std::set<int> statuses;
    for (const ExitStatus& entry : kExitStatuses) {
        statuses.insert(entry.status);
    }
    EXPECT_EQ(documented, statuses);
}

TEST(ExitStatusDocs, TheHelpListsEveryStatus) {
    std::ostringstream out;
    std::ostringstream err;
    const std::array<const char*, 2> argv{"brisvane-prefs", "--help"};
    EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data(), out, err), kExitOk);
    EXPECT_NE(out.str().find("Exit status: " + exitStatusSummary() + "."), std::string::npos) << out.str();
}

} // namespace
} // namespace BrisvanePrefsCli
