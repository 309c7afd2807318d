#pragma once

#include <BrisvaneTools/ExitStatus.h>

#include <array>

namespace BrisvanePrefsCli {

// Every exit status of the tool, as its documentation lists them. 2 to 5 are
// the numeric values of the library's ErrorCode, which a failed operation
// exits with, and their meanings are the codes' names.
inline constexpr std::array<BrisvaneTools::ExitStatus, 7> kExitStatuses{{
    {0, "ok"},
    {2, "InvalidJson"},
    {3, "MissingData"},
    {4, "RequestFailed"},
    {5, "Unknown"},
    {64, "usage error"},
    {1, "output that could not be written, or any other failure"},
}};

} // namespace BrisvanePrefsCli
