#pragma once

#include <Qelt/JSONNode.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <optional>
#include <string>

namespace BrisvaneFuzz {

// Whether a value holds a number too large for a double (1e400), which reads
// as infinity. No JSON text can hold it, so the JSON classes refuse such a
// document rather than write it out as something that is not JSON.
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

// The document that the JSON classes read from text, by a reading of its own:
// strict JSON (no comments, no trailing commas, valid UTF-8), nested at most
// kMaxDepth deep, every number finite; nothing when the classes must refuse
// the text.
inline std::optional<boost::json::value> readAsTheLibraryDoes(const std::string& text) {
    boost::json::parse_options options;
    options.max_depth = Qelt::JSONNode::kMaxDepth;
    boost::json::error_code error;
    boost::json::value parsed = boost::json::parse(text, error, {}, options);
    if (error || holdsNonFiniteNumber(parsed)) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace BrisvaneFuzz
