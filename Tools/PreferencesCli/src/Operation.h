#pragma once

#include "Invocation.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>

#include <iosfwd>
#include <optional>
#include <string>

namespace BrisvanePrefsCli {

// The outcome of the one operation, with what it read.
struct Outcome {
    Qelt::BrisvaneUserPreferencesSDK::Error error;
    std::optional<std::string> value;
    std::optional<Qelt::BrisvaneUserPreferencesSDK::SettingsMap> settings;
};

// Performs the operation through the client library; warnings go to err.
// Throws ToolError (or what the library throws) when it cannot even be
// started.
Outcome perform(const Invocation& invocation, std::ostream& err);

} // namespace BrisvanePrefsCli
