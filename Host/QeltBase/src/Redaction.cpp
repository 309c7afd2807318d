#include "Redaction.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Qelt::detail {

namespace {

constexpr std::string_view kMask = "REDACTED";

// Where an authority ends in running text: at its path, query or fragment,
// at white space, or at the quotes and brackets that messages put around a
// URL. '[' and ']' may stand in a host, never before its '@'.
bool endsAuthority(char c) {
    constexpr std::string_view ends = "/?#\\'\"`<>(){}|";
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || ends.find(c) != std::string_view::npos;
}

// The length of the authority that starts the text.
std::size_t authorityLength(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && !endsAuthority(text[length])) {
        ++length;
    }
    return length;
}

// User information always stands before an '@', and only there is it
// masked: a short user name may well be part of other words.
void maskEach(std::string& text, std::string_view secret) {
    if (secret.empty() || secret == kMask) {
        return;
    }
    const std::string key = std::string(secret) + '@';
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kMask.size() + 1)) {
        text.replace(at, secret.size(), kMask);
    }
}

} // namespace

std::string userInformationOf(std::string_view url) {
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    const std::string_view authority = url.substr(0, authorityLength(url));
    const std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(authority.substr(0, at));
}

std::string redactUserInformation(std::string_view text, std::span<const std::string> secrets) {
    std::string redacted;
    redacted.reserve(text.size());
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://")) {
        const std::size_t start = scheme + 3;
        const std::string_view authority = text.substr(start, authorityLength(text.substr(start)));
        const std::size_t at = authority.rfind('@');
        redacted.append(text.substr(0, start));
        if (at != std::string_view::npos) {
            redacted.append(kMask);
            text.remove_prefix(start + at);
        } else {
            text.remove_prefix(start);
        }
    }
    redacted.append(text);
    for (const std::string& secret : secrets) {
        maskEach(redacted, secret);
    }
    return redacted;
}

} // namespace Qelt::detail
