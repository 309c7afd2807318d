#include "OriginCache.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>

#include <algorithm>

namespace Qelt::detail {

namespace {

// path-abempty, query and fragment (RFC 3986, 3.3 to 3.5): characters of
// their sets and well-formed percent escapes, as the URL parser reads them.
constexpr auto kPathChars = boost::urls::pchars + '/';
constexpr auto kQueryChars = kPathChars + '?';

template <typename Chars> bool isMadeOf(std::string_view text, const Chars& chars) {
    return boost::urls::grammar::parse(text, boost::urls::pct_encoded_rule(chars)).has_value();
}

bool isValidAfterAuthority(std::string_view rest) {
    std::string_view fragment;
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    return isMadeOf(rest, kPathChars) && isMadeOf(query, kQueryChars) && isMadeOf(fragment, kQueryChars);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ): then "://" that
// follows it starts the authority, and not some later part of the URL.
bool isScheme(std::string_view text) {
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto isSchemeChar = [&isAlpha](char c) {
        return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    return !text.empty() && isAlpha(text.front()) && std::all_of(text.begin(), text.end(), isSchemeChar);
}

} // namespace

std::optional<std::string_view> originOf(std::string_view url) {
    constexpr std::string_view separator = "://";
    const std::size_t schemeEnd = url.find(separator);
    if (schemeEnd == std::string_view::npos || !isScheme(url.substr(0, schemeEnd))) {
        return std::nullopt;
    }
    // Userinfo, host and port hold none of these.
    const std::size_t authorityEnd = url.find_first_of("/?#", schemeEnd + separator.size());
    if (authorityEnd == std::string_view::npos) {
        return url;
    }
    if (!isValidAfterAuthority(url.substr(authorityEnd))) {
        return std::nullopt;
    }
    return url.substr(0, authorityEnd);
}

} // namespace Qelt::detail
