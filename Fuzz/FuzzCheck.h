#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace BrisvaneFuzz {

// A property of the code under test that an input broke. The abort is what
// libFuzzer records as a crash, keeping the input; unlike assert it stays on
// whatever the build type.
inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// An HTTP-like message in the seed corpora's readable form: a first line, then
// "Name: value" lines up to an empty line, then the body (every byte after
// it). Line ends may be LF or CRLF; a header line without a colon is a name
// with an empty value.
struct Message {
    std::string_view firstLine;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view body;
};

inline std::string_view takeLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

inline Message parseMessage(std::string_view text) {
    Message message;
    message.firstLine = takeLine(text);
    while (!text.empty()) {
        const std::string_view line = takeLine(text);
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        message.headers.emplace_back(trimmed(line.substr(0, colon)), colon == std::string_view::npos
                                                                         ? std::string_view()
                                                                         : trimmed(line.substr(colon + 1)));
    }
    message.body = text;
    return message;
}

} // namespace BrisvaneFuzz
