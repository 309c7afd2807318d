#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Qelt::detail {

// The text without leading and trailing blanks (spaces, tabs, CR, LF).
inline std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// ASCII's lower case, whatever the C locale says: header names are ASCII.
inline constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII's lower case of the text, whatever the C locale says.
inline std::string asciiLowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower;
}

// Header names compare without regard to ASCII case.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// The first header of that name in a list of (name, value) pairs.
template <typename Headers> auto findHeader(const Headers& headers, std::string_view name) {
    return std::find_if(headers.begin(), headers.end(),
                        [name](const auto& header) { return equalsIgnoringCase(header.first, name); });
}

// RFC 9110 token characters: anything else in a header name could change how
// the request is framed or read. A table rather than std::isalnum, which
// follows the C locale and is a call per character of every header name of
// every request.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (const std::string_view range : {std::string_view("09"), std::string_view("az"), std::string_view("AZ")}) {
        for (auto c = static_cast<unsigned char>(range.front()); c <= static_cast<unsigned char>(range.back()); ++c) {
            table.at(c) = true;
        }
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table.at(static_cast<unsigned char>(c)) = true;
    }
    return table;
}();

inline bool isTokenChar(unsigned char c) {
    return kTokenChars[c];
}

inline bool isValidHeaderName(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// CR, LF or NUL in a header value would split the request. Every header of
// every request is checked, so not with find_first_of, which calls memchr
// once per character.
inline bool isValidHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

} // namespace Qelt::detail
