#pragma once

#include <string>

namespace BrisvanePrefsCli {

// The URL as it may be shown in a message: whatever stands where a user name
// and password would be is replaced by ***, since it may be a secret.
std::string redactedUrl(const std::string& url);

// The URL when it names an HTTP(S) service and nothing else; throws
// BrisvaneTools::UsageError otherwise.
std::string checkedBaseUrl(const std::string& url);

} // namespace BrisvanePrefsCli
