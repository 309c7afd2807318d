#include <Qelt/JSONNode.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Qelt::JSONNode;
using Qelt::JSONRef;

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    text += "1";
    text += std::string(depth, '}');
    return text;
}

std::vector<std::string> walk(const JSONRef& ref) {
    std::vector<std::string> seen;
    // Spelled out on purpose: this is how the library walks a reference.
    for (auto it = ref.begin(); it != ref.end(); ++it) { // NOLINT(modernize-loop-convert)
        seen.push_back((*it).asHString("<fallback>"));
    }
    return seen;
}

// Names parameterised cases after their table entry.
template <typename Case> std::string caseName(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

struct ParseCase {
    const char* name;
    std::string text;
    bool valid;
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class JSONParse : public testing::TestWithParam<ParseCase> {};

TEST_P(JSONParse, ValidityAndInvalidDocumentsBehaveAsEmptyObjects) {
    const JSONNode doc(GetParam().text);
    EXPECT_EQ(doc.isValid(), GetParam().valid);
    if (GetParam().valid) {
        // Whatever parses must also write out and read back.
        EXPECT_TRUE(JSONNode(doc.stringify(false)).isValid());
        EXPECT_TRUE(JSONNode(doc.stringify(true)).isValid());
        return;
    }
    EXPECT_FALSE(doc.exists("a"));
    EXPECT_FALSE(doc["a"].isPresent());
    EXPECT_FALSE(doc.get("a").has_value());
    EXPECT_TRUE(walk(doc.root()).empty());
    EXPECT_TRUE(walk(doc["a"]).empty());
    EXPECT_EQ(doc.stringify(false), "{}");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JSONParse,
    testing::Values(
        ParseCase{"Empty", "", false}, ParseCase{"Blank", " \n\t", false}, ParseCase{"Unclosed", "{", false},
        ParseCase{"ArrayTrailingComma", "[1,]", false}, ParseCase{"ObjectTrailingComma", "{\"a\":1,}", false},
        ParseCase{"Comment", "{/* c */\"a\":1}", false}, ParseCase{"Truncated", "nul", false},
        ParseCase{"TrailingGarbage", "{} x", false}, ParseCase{"SingleQuotes", "{'a':1}", false},
        ParseCase{"InvalidUtf8", "\"\xff\"", false}, ParseCase{"OverlongUtf8", "{\"a\":\"\xc0\xaf\"}", false},
        ParseCase{"TruncatedUtf8", "{\"a\":\"\xe2\x82\"}", false}, ParseCase{"InvalidUtf8InKey", "{\"\xfe\":1}", false},
        ParseCase{"InfiniteNumber", "{\"a\":1e400}", true},
        ParseCase{"InfiniteNumberDeepInside", "[0,[1,{\"b\":[2,-1e400]}]]", true},
        ParseCase{"ZeroWithHugeExponent", "[0e1844117]", true},
        ParseCase{"ExponentBeyond32Bits", "[1e2147483648]", false},
        ParseCase{"ArraysPastLimit", nestedArrays(JSONNode::kMaxDepth + 1), false},
        ParseCase{"ObjectsPastLimit", nestedObjects(JSONNode::kMaxDepth + 1), false},
        ParseCase{"Object", "{\"a\":1}", true}, ParseCase{"EmptyObject", "{}", true},
        ParseCase{"String", "\"x\"", true}, ParseCase{"Null", "null", true}, ParseCase{"Number", " 42 ", true},
        ParseCase{"Utf8", "{\"a\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
        ParseCase{"ArraysAtLimit", nestedArrays(JSONNode::kMaxDepth), true},
        ParseCase{"ObjectsAtLimit", nestedObjects(JSONNode::kMaxDepth), true}),
    caseName<ParseCase>);

TEST(JSONNode, DefaultIsValidEmptyObject) {
    const JSONNode doc;
    EXPECT_TRUE(doc.isValid());
    EXPECT_TRUE(doc.root().isObject());
    EXPECT_EQ(doc.stringify(false), "{}");
}

// readMemberText gives what get(name)->asHString(fallback) gives, and
// nothing where get(name) finds nothing.
TEST(JSONNode, ReadMemberTextAgreesWithGetAndAsHString) {
    const JSONNode doc(R"({"s":"x","i":-3,"d":2.5,"b":false,"n":null,"o":{"k":[1,"2"]},"a":[1],"e":""})");
    ASSERT_TRUE(doc.isValid());
    for (const char* name : {"s", "i", "d", "b", "n", "o", "a", "e", "missing"}) {
        SCOPED_TRACE(name);
        std::string text = "untouched";
        const bool found = doc.root().readMemberText(name, text, "fb");
        const auto member = doc.get(name);
        EXPECT_EQ(found, member.has_value());
        EXPECT_EQ(text, member ? member->asHString("fb") : "untouched");
    }
    // Nothing is read from what is not an object: an array, a string, an absent member.
    std::string text = "untouched";
    EXPECT_FALSE(doc["a"].readMemberText("0", text, "fb"));
    EXPECT_FALSE(doc["s"].readMemberText("s", text, "fb"));
    EXPECT_FALSE(doc["missing"].readMemberText("s", text, "fb"));
    EXPECT_EQ(text, "untouched");
}

TEST(JSONNode, LookupOnObjects) {
    const JSONNode doc(R"({"s":"x","n":null,"o":{"inner":true},"a":[1]})");
    ASSERT_TRUE(doc.isValid());

    EXPECT_TRUE(doc.exists("s"));
    EXPECT_TRUE(doc["s"].isString());
    EXPECT_EQ(doc.get("s")->asHString(""), "x");

    // A member holding null is a member.
    EXPECT_TRUE(doc.exists("n"));
    ASSERT_TRUE(doc.get("n").has_value());
    EXPECT_TRUE(doc.get("n")->isNull());

    EXPECT_FALSE(doc.exists("missing"));
    EXPECT_FALSE(doc.get("missing").has_value());
    EXPECT_FALSE(doc["missing"].isPresent());
    EXPECT_EQ(doc["missing"].asHString("fb"), "fb");
    EXPECT_EQ(doc["missing"].stringify(false), "null");

    // Members are looked up at one level only.
    EXPECT_FALSE(doc.exists("inner"));
    EXPECT_TRUE(doc["o"].exists("inner"));
    EXPECT_TRUE(doc["o"]["inner"].isBool());

    // Below an absent member everything is absent.
    EXPECT_FALSE(doc["missing"]["x"].isPresent());
    EXPECT_FALSE(doc["missing"].exists("x"));
    EXPECT_FALSE(doc["missing"].get("x").has_value());
}

TEST(JSONNode, NonObjectsHaveNoMembers) {
    for (const char* text : {"[{\"a\":1}]", "\"a\"", "1", "true", "null"}) {
        SCOPED_TRACE(text);
        const JSONNode doc(text);
        ASSERT_TRUE(doc.isValid());
        EXPECT_FALSE(doc.exists("a"));
        EXPECT_FALSE(doc["a"].isPresent());
        EXPECT_FALSE(doc.get("a").has_value());
        // There is nowhere to create the member.
        JSONNode writable(doc);
        EXPECT_THROW(writable["a"] = "x", std::logic_error);
        EXPECT_EQ(JSONNode(doc.stringify(false)).stringify(false), JSONNode(text).stringify(false));
    }
}

TEST(JSONNode, AssignmentCreatesAndReplacesMembers) {
    JSONNode doc("{}");
    doc["value"] = "x";
    EXPECT_EQ(doc.stringify(false), R"({"value":"x"})");

    // Replacing keeps one member and turns any kind into a string.
    JSONNode numbers(R"({"value":42,"other":[1,2]})");
    numbers["value"] = std::string("43");
    numbers["other"] = "";
    EXPECT_EQ(numbers.stringify(false), R"({"value":"43","other":""})");

    // A reference stays bound to its member after creating it.
    JSONRef ref = doc["created"];
    EXPECT_FALSE(ref.isPresent());
    ref = "first";
    EXPECT_TRUE(ref.isPresent());
    ref = "second";
    // Two absent references to one name end in one member.
    JSONRef again = doc["late"];
    JSONRef twin = doc["late"];
    again = "a";
    twin = "b";
    EXPECT_EQ(doc.stringify(false), R"({"value":"x","created":"second","late":"b"})");

    // Nested absent members have no object to be created in.
    EXPECT_THROW(doc["missing"]["x"] = "y", std::logic_error);
    EXPECT_THROW(doc["value"]["x"] = "y", std::logic_error);
    EXPECT_THROW(doc["value"] = static_cast<const char*>(nullptr), std::invalid_argument);
    EXPECT_EQ(doc.stringify(false), R"({"value":"x","created":"second","late":"b"})");
}

// Whether a const document refuses writes is checked at compile time (see
// CheckConstDocumentWrites.cmake); here, what its references read, and that
// the writable overloads and copies of read-only references do write.
TEST(JSONNode, WritableOverloadsAndCopiesOfReadOnlyReferences) {
    JSONNode doc(R"({"value":"a","o":{"inner":"b"}})");
    const JSONNode& readOnly = doc;
    EXPECT_EQ(readOnly["o"]["inner"].asHString(""), "b");
    EXPECT_EQ(readOnly.get("value")->asHString(""), "a");
    EXPECT_TRUE(readOnly.root().isObject());
    EXPECT_FALSE(readOnly["o"].get("missing").has_value());

    *doc.get("value") = "b";
    doc.root()["added"] = "c";
    doc["o"]["inner"] = "d";
    *doc["o"].get("inner") = "e";
    // A copy of a read-only reference is an ordinary view, which writes.
    JSONRef copy = readOnly["o"]["late"];
    copy = "f";
    EXPECT_EQ(doc.stringify(false), R"({"value":"b","o":{"inner":"e","late":"f"},"added":"c"})");
}

struct RoundTripCase {
    const char* name;
    std::string value;
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class JSONRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(JSONRoundTrip, WrittenValueReadsBackUnchanged) {
    const std::string& value = GetParam().value;
    JSONNode doc("{}");
    doc["value"] = value;
    for (const bool pretty : {false, true}) {
        SCOPED_TRACE(pretty ? "pretty" : "compact");
        const std::string body = doc.stringify(pretty);
        for (const char c : body) {
            // Control characters only appear escaped (the pretty form adds its own line feeds).
            if (c != '\n') {
                EXPECT_GE(static_cast<unsigned char>(c), 0x20U) << "raw control character in " << body;
            }
        }
        const JSONNode parsed(body);
        ASSERT_TRUE(parsed.isValid()) << body;
        EXPECT_TRUE(parsed["value"].isString());
        EXPECT_EQ(parsed["value"].asHString("<fallback>"), value);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, JSONRoundTrip,
                         testing::Values(RoundTripCase{"Empty", ""}, RoundTripCase{"Quotes", "say \"hi\""},
                                         RoundTripCase{"Backslashes", R"(C:\dir\n\"x\\)"},
                                         RoundTripCase{"ControlCharacters", "a\nb\rc\td\x01\x1f\b\f"},
                                         RoundTripCase{"EmbeddedNul", std::string("a\0b", 3)},
                                         RoundTripCase{"Delete", "\x7f"},
                                         RoundTripCase{"NonAscii", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
                                         RoundTripCase{"LooksLikeNumber", "42"},
                                         RoundTripCase{"LooksLikeJson", R"({"a":[1,true]})"},
                                         RoundTripCase{"EscapeLookalike", "\\u0041"}),
                         caseName<RoundTripCase>);

TEST(JSONNode, InvalidUtf8IsWrittenAsGiven) {
    const std::string bytes = "a\xff\xfe\xc3";
    JSONNode doc("{}");
    doc["value"] = bytes;
    EXPECT_EQ(doc["value"].asHString(""), bytes);
    EXPECT_EQ(doc.stringify(false), "{\"value\":\"" + bytes + "\"}");
    EXPECT_NE(doc.stringify(true).find(bytes), std::string::npos);
    // A strict reader refuses the bytes instead of reading altered text.
    EXPECT_FALSE(JSONNode(doc.stringify(false)).isValid());
}

struct NumberCase {
    const char* name;
    const char* number;
    const char* written; // how the document writes the number
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class JSONExtremeNumbers : public testing::TestWithParam<NumberCase> {};

// Numbers beyond a double's range are JSON too; a document writes only JSON,
// and what it writes reads back as itself.
TEST_P(JSONExtremeNumbers, WrittenSoThatTheyReadBackUnchanged) {
    const NumberCase& c = GetParam();
    const std::string text = std::string("{\"n\":") + c.number + "}";
    const JSONNode doc(text);
    ASSERT_TRUE(doc.isValid()) << text;
    EXPECT_TRUE(doc["n"].isNumber());
    const std::string written = doc.stringify(false);
    EXPECT_EQ(written, std::string("{\"n\":") + c.written + "}");
    for (const bool pretty : {false, true}) {
        const JSONNode reread(doc.stringify(pretty));
        ASSERT_TRUE(reread.isValid()) << doc.stringify(pretty);
        EXPECT_EQ(reread.stringify(false), written);
        EXPECT_EQ(reread["n"].asHString("fb"), doc["n"].asHString("fb"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, JSONExtremeNumbers,
    testing::Values(NumberCase{"Overflow", "1e400", "1e99999"}, NumberCase{"NegativeOverflow", "-1e400", "-1e99999"},
                    NumberCase{"OverflowInTheMantissa", "1.7976931348623159e308", "1e99999"},
                    NumberCase{"WrittenInfinity", "1e99999", "1e99999"},
                    // Boost.JSON alone reads these as NaN.
                    NumberCase{"ZeroTimesAHugePower", "0e1844117", "0E0"},
                    NumberCase{"NegativeZeroTimesAHugePower", "-0.0e400", "0E0"},
                    NumberCase{"LargestDouble", "1.7976931348623157e308", "1.7976931348623157E308"},
                    NumberCase{"Underflow", "1e-400", "0E0"}, NumberCase{"NegativeUnderflow", "-1e-400", "-0E0"},
                    NumberCase{"SmallestDenormal", "5e-324", "5E-324"},
                    NumberCase{"BeyondUint64", "18446744073709551616", "1.8446744073709552E19"},
                    NumberCase{"FarBeyondUint64", "123456789012345678901234567890", "1.2345678901234568E29"},
                    NumberCase{"BelowInt64", "-9223372036854775809", "-9.223372036854776E18"},
                    NumberCase{"NegativeZeroInteger", "-0", "0"}, NumberCase{"NegativeZeroDouble", "-0.0", "-0E0"}),
    caseName<NumberCase>);

struct NonFiniteCase {
    const char* name;
    std::string text;
    const char* compact; // what the document writes
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const NonFiniteCase& c, std::ostream* os) {
    *os << c.name;
}

class JSONNonFiniteNumbers : public testing::TestWithParam<NonFiniteCase> {};

// Infinity wherever it stands is written as JSON by every writer, and reads
// back as the same document.
TEST_P(JSONNonFiniteNumbers, ParseReadWriteParse) {
    const NonFiniteCase& c = GetParam();
    const JSONNode doc(c.text);
    ASSERT_TRUE(doc.isValid()) << c.text;
    EXPECT_EQ(doc.stringify(false), c.compact);
    EXPECT_EQ(doc.root().stringify(false), c.compact);
    if (doc.root().isObject() || doc.root().isArray()) {
        EXPECT_EQ(doc.root().asHString(""), c.compact);
    }
    for (const bool pretty : {false, true}) {
        SCOPED_TRACE(pretty ? "pretty" : "compact");
        const std::string written = doc.stringify(pretty);
        for (const char* notJson : {"Infinity", "NaN", "inf", "nan"}) {
            EXPECT_EQ(written.find(notJson), std::string::npos) << written;
        }
        const JSONNode reread(written);
        ASSERT_TRUE(reread.isValid()) << written;
        EXPECT_EQ(reread.stringify(false), c.compact);
        EXPECT_EQ(reread.stringify(pretty), written);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JSONNonFiniteNumbers,
    testing::Values(
        NonFiniteCase{"TopLevel", "1e400", "1e99999"},
        NonFiniteCase{"InArrayBesideOtherValues", R"([1,-1e400,2.5,"x",true,null,1e400])",
                      R"([1,-1e99999,2.5E0,"x",true,null,1e99999])"},
        NonFiniteCase{"InObject", R"({"big":1e400,"small":-1e400,"n":1})", R"({"big":1e99999,"small":-1e99999,"n":1})"},
        NonFiniteCase{"Nested", R"({"a":[{"b":[1e400]},[]],"c":{"d":-1e400},"e":{}})",
                      R"({"a":[{"b":[1e99999]},[]],"c":{"d":-1e99999},"e":{}})"},
        NonFiniteCase{"BesideZeroTimesAHugePower", "[0e400,-0e400,1e400]", "[0E0,0E0,1e99999]"},
        NonFiniteCase{"BesideEscapedStrings", R"({"q\"":"a\nb","n":[-1e400]})", R"({"q\"":"a\nb","n":[-1e99999]})"}),
    caseName<NonFiniteCase>);

// Answers of the service with a number too large for a double elsewhere are
// valid, and their members read as they are.
TEST(JSONNode, AnswersWithInfiniteNumbersAreRead) {
    const JSONNode listing(R"({"results":[{"setting_name":"a","value":"1"}],"meta":{"n":1e400}})");
    ASSERT_TRUE(listing.isValid());
    std::vector<std::pair<std::string, std::string>> settings;
    for (const JSONRef entry : listing["results"]) {
        settings.emplace_back(entry["setting_name"].asHString("<none>"), entry["value"].asHString("<none>"));
    }
    EXPECT_EQ(settings, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
    EXPECT_EQ(listing["meta"]["n"].asHString(""), "1e99999");

    const JSONNode value(R"({"value":"x","n":1e400})");
    ASSERT_TRUE(value.isValid());
    ASSERT_TRUE(value.get("value").has_value());
    EXPECT_EQ(value.get("value")->asHString(""), "x");
    EXPECT_TRUE(value["n"].isNumber());
}

struct TextCase {
    const char* name;
    const char* member; // JSON text of the member "v"; nullptr for no member
    const char* expected;
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class JSONAsHString : public testing::TestWithParam<TextCase> {};

TEST_P(JSONAsHString, ValueAsText) {
    const std::string body =
        GetParam().member == nullptr ? std::string("{}") : std::string(R"({"v":)") + GetParam().member + "}";
    const JSONNode doc(body);
    ASSERT_TRUE(doc.isValid()) << body;
    EXPECT_EQ(doc["v"].asHString("fb"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JSONAsHString,
    testing::Values(TextCase{"String", R"("x y")", "x y"}, TextCase{"EmptyString", R"("")", ""},
                    TextCase{"EscapedString", R"("a\"b\\c\u00e9")", "a\"b\\c\xc3\xa9"}, TextCase{"Zero", "0", "0"},
                    TextCase{"NegativeInt", "-42", "-42"},
                    TextCase{"Int64Min", "-9223372036854775808", "-9223372036854775808"},
                    TextCase{"Uint64Max", "18446744073709551615", "18446744073709551615"},
                    TextCase{"Double", "1.5", "1.5"}, TextCase{"DoubleShortest", "0.1", "0.1"},
                    TextCase{"DoubleExponent", "1e100", "1e+100"}, TextCase{"DoubleWhole", "2.0", "2"},
                    TextCase{"DoubleNegativeSmall", "-1.25e-7", "-1.25e-07"}, TextCase{"Infinity", "1e400", "1e99999"},
                    TextCase{"MinusInfinity", "-1e400", "-1e99999"}, TextCase{"ZeroTimesAHugePower", "0e400", "0"},
                    TextCase{"ObjectWithInfinity", R"({"b":[-1e400]})", R"({"b":[-1e99999]})"},
                    TextCase{"True", "true", "true"}, TextCase{"False", "false", "false"},
                    TextCase{"Null", "null", "fb"}, TextCase{"Object", R"({ "b" : [1, "c"] })", R"({"b":[1,"c"]})"},
                    TextCase{"EmptyArray", "[ ]", "[]"}, TextCase{"Absent", nullptr, "fb"}),
    caseName<TextCase>);

TEST(JSONNode, WalksArraysOnly) {
    JSONNode doc(R"({"a":[1,"two",{"k":"v"},null],"e":[],"o":{"x":1},"s":"str","n":null})");
    ASSERT_TRUE(doc.isValid());

    EXPECT_EQ(walk(doc["a"]), (std::vector<std::string>{"1", "two", R"({"k":"v"})", "<fallback>"}));
    for (const char* name : {"e", "o", "s", "n", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(walk(doc[name]).empty());
        EXPECT_TRUE(doc[name].begin() == doc[name].end());
    }
    EXPECT_TRUE(walk(doc.root()).empty());
    EXPECT_TRUE(JSONRef::const_iterator() == doc["missing"].end());
    EXPECT_TRUE(JSONRef::const_iterator() == doc["e"].end());

    // Elements are read-only references; a copy of one writes into the element.
    auto it = doc["a"].begin();
    auto previous = it++;
    EXPECT_EQ((*previous).asHString(""), "1");
    ++it;
    EXPECT_EQ((*it)["k"].asHString(""), "v");
    JSONRef object = *it;
    object["k2"] = "w";
    JSONRef first = *previous;
    first = "one";
    EXPECT_EQ(doc["a"].stringify(false), R"(["one","two",{"k":"v","k2":"w"},null])");
    // Below a string element there is no object to create a member in.
    EXPECT_THROW(first["x"] = "y", std::logic_error);

    // A top-level array walks as well.
    EXPECT_EQ(walk(JSONNode("[true,2.5]").root()), (std::vector<std::string>{"true", "2.5"}));
}

TEST(JSONNode, StringifyCompactAndPretty) {
    const std::string text = R"({"a":1,"b":[true,null,{"c":"d\"e"},[]],"f":{},"g":{"h":[15,-2]},"\u00fc\n":"\u0001"})";
    const JSONNode doc(text);
    ASSERT_TRUE(doc.isValid());
    const std::string compact = doc.stringify(false);
    EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);

    const std::string pretty = doc.stringify(true);
    const JSONNode reparsed(pretty);
    ASSERT_TRUE(reparsed.isValid()) << pretty;
    EXPECT_EQ(reparsed.stringify(false), compact);
    EXPECT_EQ(JSONNode(compact).stringify(false), compact);

    EXPECT_EQ(JSONNode(R"({"a":[1,{"b":"c"}],"d":{},"e":[]})").stringify(true), "{\n"
                                                                                "  \"a\": [\n"
                                                                                "    1,\n"
                                                                                "    {\n"
                                                                                "      \"b\": \"c\"\n"
                                                                                "    }\n"
                                                                                "  ],\n"
                                                                                "  \"d\": {},\n"
                                                                                "  \"e\": []\n"
                                                                                "}");
    EXPECT_EQ(doc["g"].stringify(true), "{\n  \"h\": [\n    15,\n    -2\n  ]\n}");
    EXPECT_EQ(JSONNode("\"x\"").stringify(true), "\"x\"");
}

TEST(JSONNode, DeepestDocumentCopiesAndWritesOut) {
    const JSONNode doc(nestedObjects(JSONNode::kMaxDepth));
    ASSERT_TRUE(doc.isValid());
    const JSONNode copy(doc); // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.stringify(false), doc.stringify(false));
    EXPECT_EQ(JSONNode(copy.stringify(true)).stringify(false), doc.stringify(false));
}

TEST(JSONNode, CopyIsDeepAndMoveEmptiesTheSource) {
    JSONNode original(R"({"a":"1"})");
    JSONNode copy(original);
    copy["a"] = "2";
    copy["b"] = "3";
    EXPECT_EQ(original.stringify(false), R"({"a":"1"})");
    EXPECT_EQ(copy.stringify(false), R"({"a":"2","b":"3"})");

    JSONNode assigned;
    assigned = copy;
    assigned["a"] = "4";
    EXPECT_EQ(copy["a"].asHString(""), "2");

    // Validity travels with the document.
    const JSONNode invalid("{");
    const JSONNode invalidCopy(invalid); // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_FALSE(invalidCopy.isValid());

    JSONNode moved(std::move(original));
    EXPECT_TRUE(moved.isValid());
    EXPECT_EQ(moved["a"].asHString(""), "1");

    // A moved-from document reads as an invalid, empty one and refuses writes.
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(original.isValid());
    EXPECT_FALSE(original.exists("a"));
    EXPECT_FALSE(original["a"].isPresent());
    EXPECT_FALSE(original.get("a").has_value());
    EXPECT_TRUE(walk(original.root()).empty());
    EXPECT_EQ(original.stringify(true), "{}");
    EXPECT_THROW(original["a"] = "x", std::logic_error);
    const JSONNode copyOfMoved(original);
    EXPECT_FALSE(copyOfMoved.isValid());
    EXPECT_EQ(copyOfMoved.stringify(false), "{}");

    assigned = std::move(moved);
    EXPECT_EQ(assigned["a"].asHString(""), "1");
    EXPECT_FALSE(moved.isValid());
    // A moved-from document can be given a new one.
    moved = JSONNode("[1]");
    EXPECT_TRUE(moved.isValid());
    EXPECT_EQ(walk(moved.root()), (std::vector<std::string>{"1"}));
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
}

// ---------------------------------------------------------------------------
// Written text is Boost.JSON's, byte for byte

// Equal texts; on a difference, where it starts, rather than two long texts.
testing::AssertionResult sameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    const std::size_t from = at < 8 ? 0 : at - 8;
    return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at byte " << at << ": \"" << actual.substr(from, 24)
                                       << "\" instead of \"" << expected.substr(from, 24) << "\"";
}

std::string boostText(const std::string& text) {
    return boost::json::serialize(boost::json::string(text.data(), text.size()));
}

// {"value":<text>} as Boost.JSON writes it.
std::string boostBody(const std::string& value) {
    boost::json::object body;
    body["value"] = boost::json::string(value.data(), value.size());
    return boost::json::serialize(body);
}

std::string written(const std::string& value) {
    JSONNode doc("{}");
    doc["value"] = value;
    return doc.stringify(false);
}

// Text of the given size that needs no escaping.
std::string prose(std::size_t size) {
    static const std::string sentence = "Sphinx of black quartz, judge my vow. ";
    std::string text;
    while (text.size() < size) {
        text += sentence.substr(0, size - text.size());
    }
    return text;
}

std::string withBytesAt(std::string text, const std::vector<std::pair<std::size_t, std::string>>& insertions) {
    for (const auto& [at, bytes] : insertions) {
        text.replace(at, bytes.size(), bytes);
    }
    return text;
}

std::string byteRange(int first, int last) {
    std::string bytes;
    for (int c = first; c <= last; ++c) {
        bytes += static_cast<char>(c);
    }
    return bytes;
}

// Every byte that needs escaping, spread through a long text at a prime interval.
std::string sparseEscapes(std::size_t size) {
    const std::string escaped = byteRange(0, 0x1f) + "\"\\";
    std::string text = prose(size);
    for (std::size_t at = 13, n = 0; at < size; at += 97, ++n) {
        text[at] = escaped[n % escaped.size()];
    }
    return text;
}

struct EscapeCase {
    const char* name;
    std::string value;
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class JSONEscaping : public testing::TestWithParam<EscapeCase> {};

// As a value and as a key, compact and indented.
TEST_P(JSONEscaping, StringsAreWrittenAsBoostJsonWritesThem) {
    const std::string& value = GetParam().value;
    JSONNode doc("{}");
    doc["value"] = value;
    EXPECT_TRUE(sameText(doc.stringify(false), boostBody(value)));
    EXPECT_TRUE(sameText(doc.stringify(true), "{\n  \"value\": " + boostText(value) + "\n}"));

    JSONNode keyed("{}");
    keyed[value] = "v";
    boost::json::object expected;
    expected[value] = "v";
    EXPECT_TRUE(sameText(keyed.stringify(false), boost::json::serialize(expected)));
    EXPECT_TRUE(sameText(keyed.stringify(true), "{\n  " + boostText(value) + ": \"v\"\n}"));
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JSONEscaping,
    testing::Values(
        EscapeCase{"Empty", ""}, EscapeCase{"AsciiBytes", byteRange(0, 0x7f)},
        EscapeCase{"EveryByte", byteRange(0, 0xff)}, EscapeCase{"Slashes", "a/b<\\/script>"},
        EscapeCase{"Delete", "\x7f"}, EscapeCase{"Utf8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        EscapeCase{"InvalidUtf8", "a\xff\xfe\xc3"},
        // 16-byte chunks meet between bytes 15 and 16, 31 and 32.
        EscapeCase{"EscapesAroundChunkEdges", withBytesAt(prose(100), {{15, "\""},
                                                                       {16, "\\"},
                                                                       {17, "\n"},
                                                                       {31, "\x01"},
                                                                       {32, "\x1f"},
                                                                       {47, "\t"},
                                                                       {48, "\x00"},
                                                                       {63, "\b"},
                                                                       {64, "\f"},
                                                                       {65, "\r"}})},
        EscapeCase{"Utf8AcrossChunkEdges",
                   withBytesAt(prose(70), {{14, "\xf0\x9f\x98\x80"}, {30, "\xe2\x82\xac"}, {47, "\xc3\xa9"}})},
        EscapeCase{"InvalidBytesAcrossChunkEdges",
                   withBytesAt(prose(70), {{15, "\xe2\"\x82"}, {31, "\xff\n"}, {47, "\xc3\\"}})},
        EscapeCase{"EscapeLast", prose(100) + "\n"}, EscapeCase{"QuoteLastOfAChunk", prose(31) + "\""},
        EscapeCase{"OnlyEscapes", std::string(1000, '"')}, EscapeCase{"LongPlain", prose(std::size_t{64} * 1024 + 1)},
        EscapeCase{"LongQuoteFirst", "\"" + prose(std::size_t{64} * 1024)},
        EscapeCase{"LongEscapeLast", prose(std::size_t{64} * 1024) + "\x1f"},
        EscapeCase{"LongSparseEscapes", sparseEscapes(std::size_t{200} * 1024)},
        // A long text is copied in slices of 16 KiB.
        EscapeCase{"EscapesAroundSliceEdges", withBytesAt(prose(std::size_t{40} * 1024),
                                                          {{16383, "\""}, {16384, "\n"}, {32767, "\xe2\x82\xac"}})}),
    caseName<EscapeCase>);

// A long string is copied without a second scan only when no long string of
// the document has anything to escape: strings beside it, long or short,
// with or without escapes, must not change how it is written.
TEST(JSONEscaping, LongStringsAreWrittenAlikeWhateverIsBesideThem) {
    const std::string plain = prose(std::size_t{4} * 1024);
    const std::string longEscaped = prose(std::size_t{4} * 1024) + "\"";
    const std::vector<std::vector<std::string>> documents{
        {plain, "short \"escaped\""}, {plain, longEscaped}, {longEscaped, plain}, {plain, plain}};
    for (const auto& values : documents) {
        JSONNode doc("{}");
        boost::json::object expected;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::string name = "v" + std::to_string(i);
            doc[name] = values[i];
            expected[name] = values[i];
        }
        EXPECT_TRUE(sameText(doc.stringify(false), boost::json::serialize(expected)));
    }
}

// An escape at every position of texts up to two blocks of four chunks and
// a bit long: the whole blocks, the chunks after the last one, the bytes after
// the last chunk, and the text shorter than a chunk.
TEST(JSONEscaping, EscapeAtEveryPositionOfShortTexts) {
    for (std::size_t size = 1; size <= 140; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (const char escaped : {'"', '\\', '\n', '\x00', '\x1f'}) {
                std::string value = prose(size);
                value[at] = escaped;
                ASSERT_TRUE(sameText(written(value), boostBody(value)))
                    << "size " << size << ", byte " << static_cast<int>(escaped) << " at " << at;
            }
        }
    }
}

// Numbers, literals and containers are written as Boost.JSON writes them too
// (a double as 1E0, 2.5E-1), as is every object or array that asHString gives.
TEST(JSONNode, DocumentsAreWrittenAsBoostJsonWritesThem) {
    for (const char* text : {
             R"([0,-1,1,9223372036854775807,-9223372036854775808,18446744073709551615])",
             R"([1.0,1.5,-0.0,0.1,1e300,5e-324,1.7976931348623157e308,123456789.125,1e-7,2.5e-1,1E2,-3.75e10])",
             R"({"a":[true,false,null,{},[],""],"\u0000\"\\/\u001f":{"k":[{"x":"\u00e9\n"}]},"":0})",
             R"("top-level \"string\"")",
             "42",
             "null",
         }) {
        SCOPED_TRACE(text);
        const JSONNode doc(text);
        ASSERT_TRUE(doc.isValid());
        const std::string expected = boost::json::serialize(boost::json::parse(text));
        EXPECT_EQ(doc.stringify(false), expected);
        if (doc.root().isObject() || doc.root().isArray()) {
            EXPECT_EQ(doc.root().asHString(""), expected);
        }
    }
}

// A large text is allocated once, at its size: nothing is left over for a
// writer that grows its buffer or guesses its size.
TEST(JSONNode, LargeTextIsAllocatedAtItsSize) {
    JSONNode doc(R"({"n":[1,2.5,-1e400,true,null]})");
    doc["value"] = sparseEscapes(std::size_t{64} * 1024);
    for (const std::string& text : {doc.stringify(false), doc.stringify(true), doc.root().asHString("")}) {
        // Up to the rounding of the standard library's allocation.
        EXPECT_LT(text.capacity() - text.size(), 16U) << text.size();
    }
}

// ---------------------------------------------------------------------------
// Large values: their blocks are reused across documents and threads

// A value that no other of a test shares, with escapes here and there.
std::string distinctValue(std::size_t size, std::size_t seed) {
    std::string value = sparseEscapes(size);
    for (std::size_t at = 0; at < size; at += 512) {
        value[at] = static_cast<char>('a' + (seed + at / 512) % 26);
    }
    return value;
}

struct LargeDocument {
    std::string value;
    JSONNode doc;

    explicit LargeDocument(std::string text) : value(std::move(text)), doc("{}") { doc["value"] = value; }

    testing::AssertionResult holdsItsValue() const {
        if (doc["value"].asHString("") != value) {
            return testing::AssertionFailure() << "a value of " << value.size() << " bytes reads back changed";
        }
        return sameText(doc.stringify(false), boostBody(value));
    }
};

// Documents that live at once never share a block, whatever size each takes
// from the thread's kept one: larger than it, smaller, far smaller, past the
// most a thread keeps.
TEST(JSONNodeLargeValues, DocumentsAliveAtOnceHoldTheirOwnValues) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    const std::vector<std::size_t> sizes = {4 * kKiB, 64 * kKiB, 64 * kKiB, 16 * kKiB, 5000,
                                            kMiB,     64 * kKiB, 9 * kMiB,  8 * kMiB,  100 * kKiB};
    std::vector<LargeDocument> alive;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        {
            // Made and gone: its block is kept for the next one.
            const LargeDocument passing(distinctValue(sizes[i], i + 100));
            EXPECT_TRUE(passing.holdsItsValue());
        }
        alive.emplace_back(distinctValue(sizes[i], i));
        if (i % 3 == 2) {
            alive.erase(alive.begin());
        }
        for (const LargeDocument& document : alive) {
            EXPECT_TRUE(document.holdsItsValue());
        }
    }
}

// Documents made on one thread and destroyed on others, while those make
// and destroy their own.
TEST(JSONNodeLargeValues, DocumentsDestroyedOnOtherThreads) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kPerThread = 6;
    std::vector<std::vector<LargeDocument>> handedOver(kThreads);
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t i = 0; i < kPerThread; ++i) {
            handedOver[t].emplace_back(distinctValue(std::size_t{40} * 1024 + i * 8192, t * kPerThread + i));
        }
    }
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &handedOver, &failures] {
            std::vector<LargeDocument>& mine = handedOver[t];
            for (std::size_t round = 0; round < kPerThread; ++round) {
                mine.pop_back();
                const LargeDocument own(distinctValue(std::size_t{36} * 1024 + round * 4096, 1000 + t * 10 + round));
                if (!own.holdsItsValue()) {
                    failures[t].push_back("round " + std::to_string(round));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
    }
    // This thread takes back the blocks of documents made on others.
    const LargeDocument after(distinctValue(std::size_t{64} * 1024, 7));
    EXPECT_TRUE(after.holdsItsValue());
}

// Documents that a thread's exit destroys, before and after the thread's kept
// block (thread_local objects go in the reverse order of their making).
TEST(JSONNodeLargeValues, DocumentsDestroyedWhileTheirThreadExits) {
#if defined(__MINGW32__)
    GTEST_SKIP() << "mingw-w64 frees a thread's thread_local storage before it runs their destructors (GCC bug "
                    "80816): no thread_local object with a destructor can be destroyed safely there";
#endif
    bool held = false;
    std::thread([&held] {
        // Made before this thread keeps a block, so destroyed after it.
        thread_local JSONNode outlivesTheKeptBlock("{}");
        outlivesTheKeptBlock["value"] = distinctValue(std::size_t{64} * 1024, 1);
        {
            const JSONNode passing(outlivesTheKeptBlock); // NOLINT(performance-unnecessary-copy-initialization)
        }
        // Made after, so destroyed before it.
        thread_local JSONNode goesFirst(outlivesTheKeptBlock); // NOLINT(performance-unnecessary-copy-initialization)
        held = goesFirst.stringify(false) == outlivesTheKeptBlock.stringify(false);
    }).join();
    EXPECT_TRUE(held);
}

} // namespace
