#include "ServiceUrl.h"

#include "Invocation.h"

#include <BrisvaneTools/UsageErrors.h>

#include <boost/url/parse.hpp>

#include <cstddef>
#include <string_view>

namespace BrisvanePrefsCli {

using BrisvaneTools::UsageError;

// A URL that does not parse is cut at its last '@', wherever that is, because
// its authority cannot be told apart from the rest with certainty.
std::string redactedUrl(const std::string& url) {
    if (const auto parsed = boost::urls::parse_absolute_uri(url)) {
        if (!parsed->has_userinfo()) {
            return url;
        }
        const std::string_view userinfo = parsed->encoded_userinfo();
        const auto start = static_cast<std::size_t>(userinfo.data() - parsed->data());
        return url.substr(0, start) + "***" + url.substr(start + userinfo.size());
    }
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos || schemeEnd > at ? 0 : schemeEnd + 3;
    return url.substr(0, start) + "***" + url.substr(at);
}

// Credentials in a URL would be visible on the command line, and a query or
// fragment would end up in the middle of every request URL. (Trailing slashes
// are the client's to drop.)
std::string checkedBaseUrl(const std::string& url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        throw UsageError("--url must be an absolute URL such as http://127.0.0.1:8080, not '" + redactedUrl(url) + "'");
    }
    if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
        throw UsageError("--url must start with http:// or https://, not '" + redactedUrl(url) + "'");
    }
    if (parsed->encoded_host().empty()) {
        throw UsageError("--url must name a host, not '" + redactedUrl(url) + "'");
    }
    if (parsed->has_userinfo()) {
        throw UsageError("--url must not hold a user name or password; give a token through " + std::string(kTokenEnv) +
                         " or --token-file");
    }
    if (parsed->has_query() || parsed->has_fragment()) {
        throw UsageError("--url must be a base URL without a query or fragment, not '" + redactedUrl(url) + "'");
    }
    return url;
}

} // namespace BrisvanePrefsCli
