#pragma once

#include <BrisvaneTools/ExitStatus.h>
#include <BrisvaneTools/UsageErrors.h>

#include <array>

namespace BrisvaneEmulator {

inline constexpr int kExitStopped = 0;
inline constexpr int kExitStartupError = 1;

// Every exit status of the emulator, as its documentation lists them: the
// --help text is written from this table, and the tests check the README and
// the man page against it.
inline constexpr std::array<BrisvaneTools::ExitStatus, 3> kExitStatuses{{
    {kExitStopped, "a clean stop, and --help and --version"},
    {kExitStartupError, "it could not start, or could not save its state on the way out"},
    {BrisvaneTools::kExitUsage, "usage error"},
}};

} // namespace BrisvaneEmulator
