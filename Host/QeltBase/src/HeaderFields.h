#pragma once

#include <algorithm>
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

} // namespace Qelt::detail
