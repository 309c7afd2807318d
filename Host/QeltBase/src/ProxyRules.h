#pragma once

#include "Transport.h"

#include <Qelt/HTTPClientOptions.h>

#include <string>
#include <string_view>
#include <vector>

namespace Qelt::detail {

// One checked entry of the proxy bypass list.
struct BypassEntry {
    std::string text; // lower case, without a leading dot; IPv6 without brackets
    bool isName = false;
};

// The proxy as the client uses it, from the options.
struct ProxySettings {
    TransportConfig::ProxyMode mode = TransportConfig::ProxyMode::System;
    std::string hostPort;
    std::vector<BypassEntry> bypass;
};

// Reads the options' proxy and bypass list. Throws std::invalid_argument for
// ones that are refused; no message repeats what the caller gave, as a proxy
// URL may hold a password.
ProxySettings proxySettings(const HTTPClientOptions& options);

// What the client decides from a request's destination; the same for every
// request to one origin. The texts are literals.
struct DestinationRules {
    // Why the request is refused for its host, or empty.
    std::string_view refusal;
    bool bypassProxy = false;
    // Why credentials may not be sent there, or empty when they may.
    std::string_view credentialRefusal;
};

// The rules for a request to the URL under the proxy settings. A URL that
// is no URI is not refused here: the transports refuse it.
DestinationRules destinationRules(const std::string& url, const ProxySettings& proxy,
                                  bool allowCredentialsOverPlainHttp);

} // namespace Qelt::detail
