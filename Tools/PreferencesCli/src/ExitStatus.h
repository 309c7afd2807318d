#pragma once

#include <array>
#include <string>
#include <string_view>

namespace BrisvanePrefsCli {

struct ExitStatus {
    int status;
    // The outcome's name: the library's ErrorCode for 2 to 5.
    std::string_view name;
};

// Every exit status of the tool, as its documentation lists them: the --help
// text is written from this table, and the tests check the README's and the
// guides' tables against it. 2 to 5 are the numeric values of the library's
// ErrorCode, which a failed operation exits with.
inline constexpr std::array<ExitStatus, 7> kExitStatuses{{
    {0, "ok"},
    {2, "InvalidJson"},
    {3, "MissingData"},
    {4, "RequestFailed"},
    {5, "Unknown"},
    {64, "usage error"},
    {1, "output that could not be written, or any other failure"},
}};

// "0 ok; 2 InvalidJson; ...", for the --help text.
inline std::string exitStatusSummary() {
    std::string summary;
    for (const ExitStatus& entry : kExitStatuses) {
        summary.append(summary.empty() ? "" : "; ").append(std::to_string(entry.status)).append(" ");
        summary.append(entry.name);
    }
    return summary;
}

} // namespace BrisvanePrefsCli
