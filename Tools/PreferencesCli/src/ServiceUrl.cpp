#include "ServiceUrl.h"

#include "Invocation.h"

#include <BrisvaneTools/UsageErrors.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace BrisvanePrefsCli {

using BrisvaneTools::UsageError;

// A user name or password is shown as ***, a query as ?REDACTED and a
// fragment as #REDACTED: any of them may be a secret (a signature, a token),
// as the library's request log holds too. A URL that does not parse is cut
// at its last '@', wherever that is, and at the first '?' or '#' after it,
// because its parts cannot be told apart with certainty.
std::string redactedUrl(const std::string& url) {
    if (const auto parsed = boost::urls::parse_absolute_uri(url)) {
        boost::urls::url shown(*parsed);
        if (shown.has_userinfo()) {
            shown.set_encoded_userinfo("***");
        }
        if (shown.has_query()) {
            shown.set_encoded_query("REDACTED");
        }
        if (shown.has_fragment()) {
            shown.set_encoded_fragment("REDACTED");
        }
        return std::string(shown.buffer());
    }
    std::string text = url;
    if (const std::size_t at = text.rfind('@'); at != std::string::npos) {
        const std::size_t schemeEnd = text.find("://");
        const std::size_t start = schemeEnd == std::string::npos || schemeEnd > at ? 0 : schemeEnd + 3;
        text = text.substr(0, start) + "***" + text.substr(at);
    }
    const std::size_t schemeEnd = text.find("://");
    const std::size_t from = text.find_first_of("?#", schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
    if (from != std::string::npos) {
        text = text.substr(0, from + 1) + "REDACTED";
    }
    return text;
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
