#pragma once

#include <span>
#include <string>
#include <string_view>

namespace BrisvaneTools {

// One exit status of a program and what it means, as the program's --help,
// README and man page list it: each program keeps one table of these, which
// its --help is written from and its docs are tested against.
struct ExitStatus {
    int status;
    std::string_view meaning;
};

// "0 ok; 2 InvalidJson; ...", for a --help footer.
inline std::string exitStatusSummary(std::span<const ExitStatus> statuses) {
    std::string summary;
    for (const ExitStatus& entry : statuses) {
        summary.append(summary.empty() ? "" : "; ").append(std::to_string(entry.status)).append(" ");
        summary.append(entry.meaning);
    }
    return summary;
}

} // namespace BrisvaneTools
