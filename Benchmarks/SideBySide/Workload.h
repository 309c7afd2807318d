#pragma once

#include <cstddef>
#include <string>

namespace SideBySide {

// The listing the server gives: "results" with values and "errors" with
// defaults, some of the defaults for settings that also have a value.
struct Listing {
    std::string json;
    // Settings a client must end up with: values merged over defaults.
    std::size_t distinctSettings = 0;
    // One setting with both a value and a default (the value must win) and
    // one with a default only, to check what the clients merged.
    std::string bothName;
    std::string bothValue;
    std::string defaultOnlyName;
    std::string defaultOnlyValue;
};

// values entries in "results"; defaults entries in "errors", of which
// overlapping name settings that also have a value.
Listing makeListing(std::size_t values, std::size_t defaults, std::size_t overlapping);

// Readable text of exactly bytes bytes: sentences of words and punctuation,
// none of which JSON escapes; withEscapes adds now and then a quotation, a
// Windows path and a line break, which it does.
std::string makeValueText(std::size_t bytes, bool withEscapes);

// Plain prose of exactly bytes bytes but for its first character, a quotation
// mark: the one character that JSON escapes.
std::string makeValueWithLeadingQuote(std::size_t bytes);

// Plain prose of exactly bytes bytes in which every hundredth character is
// one that JSON escapes, in turn a quotation mark, a backslash and a line
// break, so that the escapes are spread evenly over the whole value.
std::string makeValueWithEvenEscapes(std::size_t bytes);

} // namespace SideBySide
