#pragma once

#include <span>
#include <string>
#include <string_view>

namespace Qelt::detail {

// The text with the user information of every URL in it masked: in each
// "scheme://user:password@host" (or "scheme://user@host") what stands before
// the host's '@' becomes REDACTED, and so does each of the known secrets
// (user information the client found elsewhere, such as in a proxy variable
// written without a scheme) wherever it stands before an '@'. A transport's words about a
// failure may quote a URL it was given, whatever its source: they reach the
// application's messages and logs, where a password must never appear.
std::string redactUserInformation(std::string_view text, std::span<const std::string> secrets = {});

// The user information of a URL or of a proxy setting written without a
// scheme ("user:password@proxy:3128"): what stands before the authority's
// last '@'; empty when there is none.
std::string userInformationOf(std::string_view url);

} // namespace Qelt::detail
