#pragma once

#include <map>
#include <set>
#include <string>

// The exit statuses a program's docs list, read so that a test can hold them
// against the program's own table.
namespace TestSupport {

// The rows of the markdown table under the heading (the whole line, such as
// "## Exit status"), up to the next heading of any level: each status with the
// text of its rows, from "| 4 | `RequestFailed`: ... |". Empty when the
// heading is missing.
std::map<int, std::string> exitStatusTable(const std::string& markdown, const std::string& heading);

// The statuses of a help2man include file's [EXIT STATUS] section, one
// ".B <status>" line each. Empty when the section is missing.
std::set<int> manPageExitStatuses(const std::string& h2m);

// The statuses of a table: a program's own (entries with a status member) or
// one exitStatusTable read (status and text pairs).
template <typename Table> std::set<int> statusesOf(const Table& table) {
    std::set<int> statuses;
    for (const auto& entry : table) {
        if constexpr (requires { entry.status; }) {
            statuses.insert(entry.status);
        } else {
            statuses.insert(entry.first);
        }
    }
    return statuses;
}

} // namespace TestSupport
