// The JSON classes: every input is parsed, walked and written out. A text the
// classes accept must be what Boost.JSON's strict parser accepts, read the
// same way value by value (a number of any size included); what they write,
// compact or indented, must parse again to an equal document that writes out
// the same text again. That text is Boost.JSON's own, byte for byte, but for
// infinity, which Boost.JSON spells as no JSON does. The input's bytes as they
// are, valid UTF-8 or not, are also assigned as a string, as a value and as a
// key, and must be written as Boost.JSON writes them.
//
// Input: any bytes; the seeds are JSON documents.

#include "FuzzCheck.h"
#include "FuzzJson.h"

#include <Qelt/JSONNode.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

namespace {

using BrisvaneFuzz::check;
namespace json = boost::json;

// Walks a reference beside the value it must show: the same kind, the same
// text of a string, the same elements of an array in order, every member of
// an object found by its name.
void walk(const Qelt::JSONRef& ref, const json::value& expected) {
    check(ref.isPresent(), "a value of the document is present");
    check(ref.isNull() == expected.is_null(), "null is seen as null");
    check(ref.isString() == expected.is_string(), "a string is seen as a string");
    check(ref.isNumber() == expected.is_number(), "a number is seen as a number");
    check(ref.isBool() == expected.is_bool(), "a boolean is seen as a boolean");
    check(ref.isObject() == expected.is_object(), "an object is seen as an object");
    check(ref.isArray() == expected.is_array(), "an array is seen as an array");

    const std::string fallback = "\x01"
                                 "fallback";
    const std::string text = ref.asHString(fallback);
    if (const json::string* string = expected.if_string()) {
        check(text == std::string_view(*string), "a string reads back byte for byte");
    } else if (expected.is_null()) {
        check(text == fallback, "null reads as the fallback");
    } else if (expected.is_structured()) {
        check(text == BrisvaneFuzz::compactTextAsTheLibraryWrites(expected),
              "an object or array reads as its compact text");
    } else if (expected.is_double() && !std::isfinite(expected.get_double())) {
        check(text == BrisvaneFuzz::infinityAsTheLibraryWrites(expected.get_double()),
              "infinity reads as it is written");
    }

    std::size_t index = 0;
    const json::array* array = expected.if_array();
    for (const Qelt::JSONRef element : ref) {
        check(array != nullptr && index < array->size(), "only an array has elements, as many as it holds");
        walk(element, (*array)[index]);
        ++index;
    }
    check(array == nullptr || index == array->size(), "a walk visits every element of an array");

    if (const json::object* object = expected.if_object()) {
        for (const auto& [key, value] : *object) {
            const std::string name(key);
            check(ref.exists(name), "every member of an object exists");
            const std::optional<Qelt::JSONRef> found = ref.get(name);
            check(found.has_value(), "every member of an object is found");
            walk(*found, value);
        }
    }
    check(!ref.exists("\x01 no such member"), "a member that is not there does not exist");
    check(!ref["\x01 no such member"].isPresent(), "a member that is not there is absent");
}

// Whether two documents are equal but for doubles a few steps apart. Boost.JSON
// 1.81's parser does not always round a double's text to the nearest double:
// it reads 1.8337203685477098E50, the shortest text of the double it made of
// 183372036854771000000000000008598263133588565645e03, as
// 1.8337203685477094E50. So a written double can come back a few steps off;
// every other value must come back exactly.
bool withinRounding(double a, double b) {
    if (a == b) {
        return true;
    }
    if (std::signbit(a) != std::signbit(b) || !std::isfinite(a) || !std::isfinite(b)) {
        return false;
    }
    // Doubles of one sign are ordered as their bits, one step apart per unit.
    const auto bitsA = std::bit_cast<std::uint64_t>(a);
    const auto bitsB = std::bit_cast<std::uint64_t>(b);
    return (bitsA > bitsB ? bitsA - bitsB : bitsB - bitsA) <= 8;
}

bool sameButForDoubleRounding(const json::value& a, const json::value& b) {
    if (a.is_double() && b.is_double()) {
        return withinRounding(a.get_double(), b.get_double());
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    if (const json::array* left = a.if_array()) {
        const json::array& right = b.get_array();
        return left->size() == right.size() &&
               std::equal(left->begin(), left->end(), right.begin(), sameButForDoubleRounding);
    }
    if (const json::object* left = a.if_object()) {
        const json::object& right = b.get_object();
        return left->size() == right.size() && std::all_of(left->begin(), left->end(), [&right](const auto& member) {
                   const json::value* other = right.if_contains(member.key());
                   return other != nullptr && sameButForDoubleRounding(member.value(), *other);
               });
    }
    return a == b;
}

// Written text parses again to an equal document, which writes the same text.
void checkRoundTrip(const std::string& written, const json::value& expected, bool pretty) {
    const Qelt::JSONNode reread(written);
    check(reread.isValid(), "written text parses again");
    const std::optional<json::value> reference = BrisvaneFuzz::readAsTheLibraryDoes(written);
    check(reference.has_value(), "written text is JSON");
    if (*reference == expected) {
        check(reread.stringify(pretty) == written, "a reread document writes the same text");
    } else {
        check(sameButForDoubleRounding(*reference, expected), "written text holds the same document");
    }
}

// Any bytes assigned as a string are written as Boost.JSON's serializer
// writes a string of the same bytes, compact and indented.
void checkAssignedBytes(const std::string& bytes) {
    const std::string quoted = json::serialize(json::string(bytes.data(), bytes.size()));
    Qelt::JSONNode document;
    document["value"] = bytes;
    check(document.stringify(false) == "{\"value\":" + quoted + "}",
          "an assigned string is written as Boost.JSON does");
    check(document.stringify(true) == "{\n  \"value\": " + quoted + "\n}",
          "an assigned string is indented as it is written");
    Qelt::JSONNode keyed;
    keyed[bytes] = "";
    check(keyed.stringify(false) == "{" + quoted + ":\"\"}", "a key is written as Boost.JSON does");
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkAssignedBytes(text);
    const Qelt::JSONNode document(text);
    const std::optional<json::value> expected = BrisvaneFuzz::readAsTheLibraryDoes(text);
    check(document.isValid() == expected.has_value(), "the classes accept exactly what a strict parser accepts");
    if (!expected) {
        // Not valid: it behaves as an empty object.
        check(document.root().isObject() && document.stringify(false) == "{}",
              "a document that is not valid is an empty object");
        return 0;
    }
    walk(document.root(), *expected);

    const std::string compact = document.stringify(false);
    const std::string pretty = document.stringify(true);
    check(compact == BrisvaneFuzz::compactTextAsTheLibraryWrites(*expected),
          "compact text is Boost.JSON's, infinity aside");
    check(document.root().stringify(false) == compact && document.root().stringify(true) == pretty,
          "the document writes as its root does");
    const Qelt::JSONNode copy(document); // NOLINT(performance-unnecessary-copy-initialization): copying is checked
    check(copy.stringify(false) == compact, "a copy writes as its source does");
    checkRoundTrip(compact, *expected, false);
    checkRoundTrip(pretty, *expected, true);
    const std::optional<json::value> fromPretty = BrisvaneFuzz::readAsTheLibraryDoes(pretty);
    check(!fromPretty || *fromPretty != *expected || Qelt::JSONNode(pretty).stringify(false) == compact,
          "indented text reads back to the same compact text");
    return 0;
}
