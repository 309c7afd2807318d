/*
 * Pins down what an Error holds and how an HTTP status is read back out of its message.
 * Error::create writes a response as "Code: N", followed by " Message: " and the body if there is
 * one. httpStatus parses the front of that text, and isNotFound also requires the code
 * RequestFailed. The tests feed these functions from three sides: factory-made errors, handwritten
 * messages, and a real client with scripted answers. The status is carried by the message text, so
 * the writer and the reader of that format have to change together.
 */
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDKError.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>
#include <Qelt/HTTPResponse.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using Qelt::BrisvaneUserPreferencesSDK::Error;
using Qelt::BrisvaneUserPreferencesSDK::ErrorCode;
using Qelt::BrisvaneUserPreferencesSDK::httpStatus;
using Qelt::BrisvaneUserPreferencesSDK::isNotFound;
using Qelt::BrisvaneUserPreferencesSDK::Testing::ScriptedHttpClient;

// The fixed underlying type makes it well defined to cast a number without an enumerator to
// ErrorCode, as tests below do with 1.
static_assert(std::is_same_v<std::underlying_type_t<ErrorCode>, std::int32_t>);
static_assert(!std::is_default_constructible_v<Error>);
// An Error variable cannot be given a new value later, so code that handles several outcomes needs
// a new object for each.
static_assert(!std::is_copy_assignable_v<Error> && !std::is_move_assignable_v<Error>);

TEST(Error, FactoriesWithoutMessage) {
    const Error ok = Error::createOk();
    EXPECT_EQ(ok.code, ErrorCode::Ok);
    EXPECT_TRUE(ok.message.empty());
    EXPECT_TRUE(ok.isOk());

    const Error unknown = Error::createUnknown();
    // Compares the number itself, so renumbering the enumerators fails here even if their names
    // stay.
    EXPECT_EQ(static_cast<int>(unknown.code), 5);
    EXPECT_TRUE(unknown.message.empty());
    EXPECT_FALSE(unknown.isOk());
}

TEST(Error, CreateFromTextStoresCodeAndTextUnchecked) {
    // isOk depends on the code alone: text does not turn Ok into a failure, and an empty text does
    // not turn a failure into Ok.
    const Error okWithText = Error::create(ErrorCode::Ok, "all fine");
    EXPECT_TRUE(okWithText.isOk());
    EXPECT_EQ(okWithText.message, "all fine");

    const Error failedWithoutText = Error::create(ErrorCode::RequestFailed, "");
    EXPECT_FALSE(failedWithoutText.isOk());
    EXPECT_TRUE(failedWithoutText.message.empty());

    const Error unnamedCode = Error::create(static_cast<ErrorCode>(1), "x");
    // The number is kept as given rather than mapped to Unknown, and anything but Ok counts as a
    // failure.
    EXPECT_EQ(static_cast<int>(unnamedCode.code), 1);
    EXPECT_FALSE(unnamedCode.isOk());
}

TEST(Error, MessageFromResponse) {
    struct Case {
        std::int32_t status;
        std::string body;
        std::string message;
    };
    // The length has to be given because the literal contains a zero byte, where the plain
    // constructor would stop. The 17 bytes are 5 + 2 + 5 + 1 + 4.
    const std::string withControlBytes("line1\r\nline2\0tail", 17);
    // Only an empty body drops the " Message: " part. A body of one space is kept, so status 200
    // gives a message ending in two spaces. Bodies are neither shortened nor cleaned of control
    // bytes, and the number is written in full across the whole int32 range.
    const std::vector<Case> cases = {
        {404, "", "Code: 404"},
        {500, "abc", "Code: 500 Message: abc"},
        {0, "", "Code: 0"},
        {-1, "", "Code: -1"},
        {INT32_MIN, "", "Code: -2147483648"},
        {INT32_MAX, "", "Code: 2147483647"},
        {200, " ", "Code: 200 Message:  "},
        {502, withControlBytes, "Code: 502 Message: " + withControlBytes},
        {413, std::string(100000, 'x'), "Code: 413 Message: " + std::string(100000, 'x')},
    };
    for (const Case& c : cases) {
        const Error error = Error::create(ErrorCode::RequestFailed, Qelt::HTTPResponse(c.status, c.body));
        EXPECT_EQ(error.code, ErrorCode::RequestFailed);
        EXPECT_EQ(error.message, c.message) << "status " << c.status;
    }
}

TEST(Error, CopyAndMoveLeaveTheSourceIntact) {
    // Not const, so that std::move below could select a constructor that empties the source, and
    // the last two checks would notice.
    Error original = Error::create(ErrorCode::MissingData, "gone");
    const Error copy(original);
    EXPECT_EQ(copy.code, ErrorCode::MissingData);
    EXPECT_EQ(copy.message, "gone");

    const Error moved(std::move(original));
    EXPECT_EQ(moved.message, "gone");
    EXPECT_EQ(original.code, ErrorCode::MissingData); // NOLINT(bugprone-use-after-move): a move copies
    EXPECT_EQ(original.message, "gone");              // NOLINT(bugprone-use-after-move)
}

// Every kind of outcome the operations produce, each from a real client
// answered by the scripted HTTP client, with the status the message carries.
TEST(ErrorStatus, OfEveryOutcomeTheOperationsProduce) {
    using Operation = std::function<Error(const BrisvaneUserPreferencesSDKImpl&)>;
    // Each lambda reduces its operation to the Error it returns, so that one table can drive them
    // all.
    const Operation set = [](const BrisvaneUserPreferencesSDKImpl& c) { return c.setPreference("k", "v"); };
    const Operation get = [](const BrisvaneUserPreferencesSDKImpl& c) { return c.getPreference("k").second; };
    const Operation clear = [](const BrisvaneUserPreferencesSDKImpl& c) { return c.clearPreference("k"); };
    const Operation all = [](const BrisvaneUserPreferencesSDKImpl& c) { return c.getAllSettings().second; };
    const Operation movedFrom = [](const BrisvaneUserPreferencesSDKImpl& c) {
        // The client arrives as const and cannot be moved from, so a copy is made to be emptied.
        // The copy shares the scripted HTTP client, which taker then takes over.
        BrisvaneUserPreferencesSDKImpl source(c);
        const BrisvaneUserPreferencesSDKImpl taker(std::move(source));
        // What a moved-from client does is the case here.
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        return source.getPreference("k").second;
    };
    struct Case {
        const char* description;
        Operation operation;
        Qelt::HTTPResponse answer;
        ErrorCode code;
        // Empty when the message carries no status that httpStatus accepts, which includes
        // successes and some failures.
        std::optional<int> status;
        bool notFound;
    };
    const Qelt::HTTPResponse refused = Qelt::HTTPResponse::transportFailure("Connection refused");
    // A few rules are easy to miss. A read takes 204 as a failure, although a write succeeds with
    // it. A listing parses a 400 as well as a 200, so "<html>" with 400 is InvalidJson and not
    // RequestFailed. A listing that cannot be parsed keeps its status in the message, whereas a
    // single read that cannot be parsed carries none. No answer at all counts as status 0. A body
    // that looks like a status has no effect: 500 with body "Code: 404" still reads as 500.
    const std::vector<Case> cases = {
        {"write accepted", set, {204, ""}, ErrorCode::Ok, std::nullopt, false},
        {"write refused", set, {503, "busy"}, ErrorCode::RequestFailed, 503, false},
        {"write without an answer", set, refused, ErrorCode::RequestFailed, 0, false},
        {"read of a value", get, {200, R"({"value":"x"})"}, ErrorCode::Ok, std::nullopt, false},
        {"read of an unset key", get, {404, ""}, ErrorCode::RequestFailed, 404, true},
        {"read of an unset key, body",
         get,
         {404, R"({"error":"preference not set"})"},
         ErrorCode::RequestFailed,
         404,
         true},
        {"body naming another status", get, {404, "Code: 500 Message: x"}, ErrorCode::RequestFailed, 404, true},
        {"body naming 404", get, {500, "Code: 404"}, ErrorCode::RequestFailed, 500, false},
        {"read of a status it does not accept", get, {204, ""}, ErrorCode::RequestFailed, 204, false},
        {"read without a value", get, {200, "{}"}, ErrorCode::MissingData, std::nullopt, false},
        {"read that is not JSON", get, {200, "Code: 404"}, ErrorCode::MissingData, std::nullopt, false},
        {"read without an answer", get, refused, ErrorCode::RequestFailed, 0, false},
        {"read without an answer or text", get, Qelt::HTTPResponse::transportFailure(""), ErrorCode::RequestFailed, 0,
         false},
        {"removal", clear, {204, ""}, ErrorCode::Ok, std::nullopt, false},
        {"removal of an unset key", clear, {404, "preference not set"}, ErrorCode::RequestFailed, 404, true},
        {"listing",
         all,
         {200, R"({"results":[{"setting_name":"a","value":"1"}]})"},
         ErrorCode::Ok,
         std::nullopt,
         false},
        {"listing that is not JSON", all, {200, "Code: 404"}, ErrorCode::InvalidJson, 200, false},
        {"listing of defaults that is not JSON", all, {400, "<html>"}, ErrorCode::InvalidJson, 400, false},
        {"listing with neither list", all, {200, R"({"other":1})"}, ErrorCode::MissingData, 200, false},
        {"listing with no entry", all, {200, R"({"results":[]})"}, ErrorCode::MissingData, std::nullopt, false},
        {"listing not found", all, {404, ""}, ErrorCode::RequestFailed, 404, true},
        {"listing without an answer", all, refused, ErrorCode::RequestFailed, 0, false},
        // A host's own HTTP client may hand over any number.
        {"status of two digits", get, {42, ""}, ErrorCode::RequestFailed, std::nullopt, false},
        {"status of four digits", get, {4040, ""}, ErrorCode::RequestFailed, std::nullopt, false},
        {"negative status", get, {-404, ""}, ErrorCode::RequestFailed, std::nullopt, false},
        {"moved-from client", movedFrom, {200, R"({"value":"x"})"}, ErrorCode::RequestFailed, 0, false},
    };
    for (const Case& c : cases) {
        const auto http = std::make_shared<ScriptedHttpClient>();
        // The same answer is given to whatever the operation asks. The moved-from row scripts a
        // successful answer, so its failure can only come from the client itself.
        http->setDefaultAnswer(c.answer);
        const BrisvaneUserPreferencesSDKImpl client("http://127.0.0.1:9", "S", "U", http);
        const Error error = c.operation(client);
        EXPECT_EQ(error.code, c.code) << c.description << ": " << error.message;
        EXPECT_EQ(httpStatus(error), c.status) << c.description << ": " << error.message;
        EXPECT_EQ(isNotFound(error), c.notFound) << c.description << ": " << error.message;
    }
}

TEST(ErrorStatus, ReadsBackEveryStatusTheFactoryWrites) {
    // The last body produces messages such as "Code: 404 Message: Code: 123", where the first
    // number must win.
    for (const char* body : {"", "x", "Code: 123"}) {
        // Statuses that survive the round trip are 0 and numbers of three digits, tested at both
        // ends, 100 and 999.
        for (const int status : {0, 100, 101, 200, 404, 599, 999}) {
            const Error error = Error::create(ErrorCode::RequestFailed, Qelt::HTTPResponse(status, body));
            EXPECT_EQ(httpStatus(error), status) << error.message;
        }
        // The factory writes these numbers too, but the reader rejects them: 99 becomes "Code: 99"
        // and comes back as no status.
        for (const int status : {1, 9, 10, 99, 1000, -1, -100, INT32_MIN, INT32_MAX}) {
            const Error error = Error::create(ErrorCode::RequestFailed, Qelt::HTTPResponse(status, body));
            EXPECT_EQ(httpStatus(error), std::nullopt) << error.message;
        }
    }
}

TEST(ErrorStatus, OnlyTheExactFrontOfTheMessageCounts) {
    struct Case {
        std::string message;
        std::optional<int> status;
    };
    // Accepted is "Code: ", then 0 or three digits without sign or leading zero, then either the
    // end or exactly " Message: ". So "Code: 404 " fails because its trailing space begins a
    // separator that is never completed, while "Code: 404 Message: " passes with nothing after it.
    // Case and spacing count, and a number too long for an int gives no status instead of
    // overflowing.
    const std::vector<Case> cases = {
        {"Code: 404", 404},
        {"Code: 404 Message: x", 404},
        {"Code: 404 Message: ", 404},
        {"Code: 404 Message: Code: 500", 404},
        {"", std::nullopt},
        {"Code: ", std::nullopt},
        {"Code:404", std::nullopt},
        {"Code:  404", std::nullopt},
        {"code: 404", std::nullopt},
        {" Code: 404", std::nullopt},
        {"Code: +404", std::nullopt},
        {"Code: 0404", std::nullopt},
        {"Code: 00", std::nullopt},
        {"Code: 404x", std::nullopt},
        {"Code: 404 ", std::nullopt},
        {"Code: 404 Message:", std::nullopt},
        {"Code: 404\nMessage: x", std::nullopt},
        {"Code: 404 message: x", std::nullopt},
        {std::string("Code: 404\0 Message: x", 21), std::nullopt},
        {"Code: 99999999999999999999999", std::nullopt},
        {"Code: \xd9\xa4\xd9\xa0\xd9\xa4", std::nullopt}, // 404 in Arabic-Indic digits
        {"value field missing in response json Code: 404", std::nullopt},
        {"Message: Code: 404", std::nullopt},
    };
    for (const Case& c : cases) {
        // The factory stores text unchecked, which is what lets malformed messages reach the
        // parser.
        const Error error = Error::create(ErrorCode::RequestFailed, c.message);
        EXPECT_EQ(httpStatus(error), c.status) << '"' << c.message << '"';
        // Comparing an empty optional with 404 gives false, so rows without a status also expect
        // isNotFound to be false.
        EXPECT_EQ(isNotFound(error), c.status == 404) << '"' << c.message << '"';
    }
}

TEST(ErrorStatus, NotFoundIsARequestFailureOnly) {
    // The message alone gives the status, whatever the code.
    EXPECT_EQ(httpStatus(Error::create(ErrorCode::MissingData, "Code: 404 Message: x")), 404);
    // The same text under RequestFailed does count as not found, so the code alone makes the
    // difference here.
    for (const ErrorCode code : {ErrorCode::Ok, ErrorCode::InvalidJson, ErrorCode::MissingData, ErrorCode::Unknown,
                                 static_cast<ErrorCode>(1)}) {
        EXPECT_FALSE(isNotFound(Error::create(code, "Code: 404"))) << static_cast<int>(code);
    }
    // Both errors have empty messages, which leaves no status to read.
    EXPECT_EQ(httpStatus(Error::createOk()), std::nullopt);
    EXPECT_EQ(httpStatus(Error::createUnknown()), std::nullopt);
}

} // namespace
