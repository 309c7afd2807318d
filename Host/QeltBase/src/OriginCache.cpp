#include "OriginCache.h"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>

namespace Qelt::detail {

namespace {

// path-abempty [ "?" query ] [ "#" fragment ] (RFC 3986, 3.3 to 3.5), as the
// URL parser reads them: after the path's characters the query's add only
// "?", and the fragment's are the query's, so one set serves all three; "%"
// must start an escape of two hex digits, and a second "#" has no place.
bool isHexDigit(char c) {
    return boost::urls::grammar::hexdig_chars(c);
}

bool isValidAfterAuthority(std::string_view rest) {
    static constexpr auto kChars = boost::urls::pchars + '/' + '?';
    bool inFragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (kChars(static_cast<unsigned char>(c))) {
            continue;
        }
        if (c == '#' && !inFragment) {
            inFragment = true;
        } else if (c == '%' && rest.size() - i > 2 && isHexDigit(rest[i + 1]) && isHexDigit(rest[i + 2])) {
            i += 2;
        } else {
            return false;
        }
    }
    return true;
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
    const auto endsAuthority = [](char c) { return c == '/' || c == '?' || c == '#'; };
    std::size_t originSize = schemeEnd + separator.size();
    while (originSize < url.size() && !endsAuthority(url[originSize])) {
        ++originSize;
    }
    if (!isValidAfterAuthority(url.substr(originSize))) {
        return std::nullopt;
    }
    return url.substr(0, originSize);
}

} // namespace Qelt::detail
