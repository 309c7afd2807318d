#pragma once

#include <ostream>

namespace BrisvanePrefsCli {

// Exit statuses besides the numeric values of the library's ErrorCode, which a
// failed operation exits with, and BrisvaneTools::kExitUsage (64) for a
// refused command line; all of them are listed in ExitStatus.h.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

// Runs the tool: parses the arguments (and the BRISVANE_PREFS_* environment),
// performs one operation against the service and reports it on out and err.
// Returns the process's exit status.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace BrisvanePrefsCli
