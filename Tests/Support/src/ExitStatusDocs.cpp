/*
 * Extracts the documented exit statuses from a Markdown table and from man page text with
 * bracketed section names. Both functions first cut out the one section, so that numbers elsewhere
 * do not count, and return an empty result when it is missing.
 */
#include "TestSupport/ExitStatusDocs.h"

#include <regex>

namespace TestSupport {

std::map<int, std::string> exitStatusTable(const std::string& markdown, const std::string& heading) {
    std::map<int, std::string> rows;
    const std::size_t section = markdown.find("\n" + heading + "\n");
    if (section == std::string::npos) {
        return rows;
    }
    const std::string rest = markdown.substr(section + 1);
    // The search starts at 1, past the section's own heading, and a subheading ends the section
    // too.
    const std::string table = rest.substr(0, rest.find("\n#", 1));
    const std::regex row(R"(\n\| (\d+) \| ([^\n]*) \|)");
    for (auto match = std::sregex_iterator(table.begin(), table.end(), row); match != std::sregex_iterator(); ++match) {
        // Rows that repeat a status are joined: "a" and "b" for status 1 give "a b ".
        rows[std::stoi((*match)[1])] += (*match)[2].str() + " ";
    }
    return rows;
}

std::set<int> manPageExitStatuses(const std::string& h2m) {
    std::set<int> statuses;
    const std::size_t section = h2m.find("[EXIT STATUS]\n");
    if (section == std::string::npos) {
        return statuses;
    }
    const std::string rest = h2m.substr(section + 1);
    const std::string statusSection = rest.substr(0, rest.find("\n[", 1));
    const std::regex status(R"(\n\.B (\d+)\n)");
    for (auto match = std::sregex_iterator(statusSection.begin(), statusSection.end(), status);
         match != std::sregex_iterator(); ++match) {
        statuses.insert(std::stoi((*match)[1]));
    }
    return statuses;
}

} // namespace TestSupport
