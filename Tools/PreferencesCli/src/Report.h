#pragma once

// What the tool prints about the operation: text by default, one JSON object
// on out with --json; failures always on err as well.

#include "Invocation.h"
#include "Operation.h"

#include <ostream>
#include <string>

namespace BrisvanePrefsCli {

void reportSuccess(const Invocation& invocation, const Outcome& outcome, std::ostream& out);
void reportFailure(const Invocation& invocation, const Qelt::BrisvaneUserPreferencesSDK::Error& error,
                   std::ostream& out, std::ostream& err);
// A failure of the tool itself, not of the operation.
void reportToolFailure(bool json, const std::string& message, std::ostream& out, std::ostream& err);

} // namespace BrisvanePrefsCli
