#pragma once

#include "PreferencesCli.h"

#include <BrisvaneTools/ExitStatus.h>
#include <BrisvaneTools/UsageErrors.h>
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDKError.h>

#include <array>

namespace BrisvanePrefsCli {

// The exit status of a failed operation: its ErrorCode's numeric value.
constexpr int exitStatusOf(Qelt::BrisvaneUserPreferencesSDK::ErrorCode code) {
    return static_cast<int>(code);
}

// Every exit status of the tool, as its documentation lists them; a failed
// operation's meaning is its code's name.
inline constexpr std::array<BrisvaneTools::ExitStatus, 7> kExitStatuses{{
    {kExitOk, "ok"},
    {exitStatusOf(Qelt::BrisvaneUserPreferencesSDK::ErrorCode::InvalidJson), "InvalidJson"},
    {exitStatusOf(Qelt::BrisvaneUserPreferencesSDK::ErrorCode::MissingData), "MissingData"},
    {exitStatusOf(Qelt::BrisvaneUserPreferencesSDK::ErrorCode::RequestFailed), "RequestFailed"},
    {exitStatusOf(Qelt::BrisvaneUserPreferencesSDK::ErrorCode::Unknown), "Unknown"},
    {BrisvaneTools::kExitUsage, "usage error"},
    {kExitFailure, "output that could not be written, or any other failure"},
}};

} // namespace BrisvanePrefsCli
