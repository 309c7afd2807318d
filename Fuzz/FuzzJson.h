#pragma once

#include <Qelt/JSONNode.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace BrisvaneFuzz {

// Whether a value holds a number too large for a double (1e400), which reads
// as infinity.
inline bool holdsNonFiniteNumber(const boost::json::value& value) {
    if (value.is_double()) {
        return !std::isfinite(value.get_double());
    }
    if (const boost::json::array* array = value.if_array()) {
        for (const boost::json::value& element : *array) {
            if (holdsNonFiniteNumber(element)) {
                return true;
            }
        }
    }
    if (const boost::json::object* object = value.if_object()) {
        for (const auto& member : *object) {
            if (holdsNonFiniteNumber(member.value())) {
                return true;
            }
        }
    }
    return false;
}

// Boost.JSON reads a zero with an exponent beyond a double's range (0e400)
// as NaN; the number is zero, and the JSON classes read it so.
inline void readNaNAsZero(boost::json::value& value) {
    if (value.is_double() && std::isnan(value.get_double())) {
        value = 0.0;
    }
    if (boost::json::array* array = value.if_array()) {
        for (boost::json::value& element : *array) {
            readNaNAsZero(element);
        }
    }
    if (boost::json::object* object = value.if_object()) {
        for (auto& member : *object) {
            readNaNAsZero(member.value());
        }
    }
}

// The document that the JSON classes read from text, by a reading of its own:
// strict JSON (no comments, no trailing commas, valid UTF-8), nested at most
// kMaxDepth deep, numbers of any size, a zero with a huge exponent read as
// zero; nothing when the classes must refuse the text.
inline std::optional<boost::json::value> readAsTheLibraryDoes(const std::string& text) {
    boost::json::parse_options options;
    options.max_depth = Qelt::JSONNode::kMaxDepth;
    boost::json::error_code error;
    boost::json::value parsed = boost::json::parse(text, error, {}, options);
    if (error) {
        return std::nullopt;
    }
    readNaNAsZero(parsed);
    return parsed;
}

// How the JSON classes write an infinity, which JSON has no text for.
inline const char* infinityAsTheLibraryWrites(double infinity) {
    return infinity > 0 ? "1e99999" : "-1e99999";
}

// The compact text that the JSON classes write for a value, made another way:
// Boost.JSON's text with the infinities it spells as no JSON does (Infinity,
// -Infinity) spelled 1e99999 and -1e99999. Outside strings, Infinity can only
// be such a number.
inline std::string compactTextAsTheLibraryWrites(const boost::json::value& value) {
    std::string text = boost::json::serialize(value);
    if (!holdsNonFiniteNumber(value)) {
        return text;
    }
    static constexpr std::string_view kInfinity = "Infinity";
    std::string written;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            written += c;
            if (c == '\\') {
                written += text[++i];
            } else if (c == '"') {
                inString = false;
            }
        } else if (text.compare(i, kInfinity.size(), kInfinity) == 0) {
            written += "1e99999";
            i += kInfinity.size() - 1;
        } else {
            inString = c == '"';
            written += c;
        }
    }
    return written;
}

} // namespace BrisvaneFuzz
