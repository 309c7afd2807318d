#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace BrisvanePrefsCli {

// The bearer token to send: read from tokenFile when one is named, which wins
// over BRISVANE_PREFS_TOKEN; none when neither gives one. Throws ToolError
// for a file that cannot be used or a token that cannot go in a header, and
// warns on err of a file that other users may read or write.
std::optional<std::string> resolveToken(const std::optional<std::string>& tokenFile, std::ostream& err);

} // namespace BrisvanePrefsCli
