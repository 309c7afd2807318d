/*
 * Checks how the client turns a status and body into an error code, a message and a value. Each
 * test sets one default answer on the scripted HTTP client, calls an operation and compares the
 * result with a table row; captured log entries are compared too. Writes and removals look at the
 * status alone, a single read also needs a member in the body, and the bulk read merges two lists
 * into one map. The three accept different statuses, so a row from one table does not carry over
 * to another.
 */
#include "LogCapture.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>
#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Qelt::BrisvaneUserPreferencesSDK::Testing::ScriptedHttpClient;
using SdkTests::LogCapture;

// Base of all tests here. GoogleTest builds a new fixture for each test, so answers and log
// entries do not leak from one to the next, though rows looped over inside one test do share them.
class Answers : public ::testing::Test {
protected:
    // The default answer is not used up by a request: it serves every following call until it is
    // replaced.
    void answer(int status, std::string body) { http->setDefaultAnswer(Qelt::HTTPResponse(status, std::move(body))); }

    std::shared_ptr<ScriptedHttpClient> http = std::make_shared<ScriptedHttpClient>();
    // Takes http in its initialiser, so it must be declared after it.
    BrisvaneUserPreferencesSDKImpl client{"http://svc", "S", "U", http};
    LogCapture log;
};

// Any status from 200 to 299 is a success and the body is then ignored, even when it is not JSON;
// 199 and 304 fail. A failure message is the code, followed by the body as received when there is
// one: 500 with abc gives Code: 500 Message: abc, while 304 without a body gives Code: 304.
TEST_F(Answers, WriteAndRemovalGoByTheResponsesVerdict) {
    struct Case { // NOLINT(clang-analyzer-optin.performance.Padding): fields in the order a row reads
        int status;
        std::string body;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {200, "", ErrorCode::Ok, ""},
        {201, "ignored", ErrorCode::Ok, ""},
        {204, "", ErrorCode::Ok, ""},
        {299, "not json", ErrorCode::Ok, ""},
        {199, "", ErrorCode::RequestFailed, "Code: 199"},
        {304, "", ErrorCode::RequestFailed, "Code: 304"},
        {404, R"({"error":"not found"})", ErrorCode::RequestFailed, R"(Code: 404 Message: {"error":"not found"})"},
        {500, "abc", ErrorCode::RequestFailed, "Code: 500 Message: abc"},
        {0, "Connection refused", ErrorCode::RequestFailed, "Code: 0 Message: Connection refused"},
    };
    for (const Case& c : cases) {
        // One answer serves both the write and the removal, which must judge it alike.
        answer(c.status, c.body);
        const Error set = client.setPreference("k", "v");
        const Error clear = client.clearPreference("k");
        for (const Error* error : {&set, &clear}) {
            EXPECT_EQ(error->code, c.code) << c.status;
            EXPECT_EQ(error->message, c.message) << c.status;
        }
    }
    // Checked once after all rows: failures of these operations are reported through the returned
    // error and not logged.
    EXPECT_TRUE(log.entries().empty());
}

// Only 200 counts here: 201 fails even with a usable body, and 204, a success for writes, fails as
// well. The member must be at the top level of an object. Values that are not strings come back as
// their JSON text, so 42 gives the text 42 and an object gives its compact form, but null gives an
// empty string with Ok, the same result as an empty string value.
TEST_F(Answers, ReadDemandsStatus200AndAMemberValue) {
    struct Case { // NOLINT(clang-analyzer-optin.performance.Padding): fields in the order a row reads
        int status;
        std::string body;
        ErrorCode code;
        std::string message;
        std::string value;
    };
    // A body that cannot be parsed gets this same message and MissingData, whether it is empty,
    // cut short or nested 100000 deep. The bulk read differs and reports InvalidJson.
    const std::string missing = "value field missing in response json";
    const std::vector<Case> cases = {
        {200, R"({"value":"x"})", ErrorCode::Ok, "", "x"},
        {200, R"({"other":1,"value":"x","more":[1,2]})", ErrorCode::Ok, "", "x"},
        {200, R"({"value":""})", ErrorCode::Ok, "", ""},
        {200, R"({"value":42})", ErrorCode::Ok, "", "42"},
        {200, R"({"value":true})", ErrorCode::Ok, "", "true"},
        {200, R"({"value":null})", ErrorCode::Ok, "", ""},
        {200, R"({"value":{"a":[1]}})", ErrorCode::Ok, "", R"({"a":[1]})"},
        // JSON lets a number have any size, also where nothing reads it.
        {200, R"({"value":"x","n":1e400})", ErrorCode::Ok, "", "x"},
        {200, R"({"value":-1e400})", ErrorCode::Ok, "", "-1e99999"},
        {200, "{}", ErrorCode::MissingData, missing, ""},
        {200, R"({"nested":{"value":"x"}})", ErrorCode::MissingData, missing, ""},
        {200, R"(["value"])", ErrorCode::MissingData, missing, ""},
        {200, R"("value")", ErrorCode::MissingData, missing, ""},
        {200, "", ErrorCode::MissingData, missing, ""},
        {200, "not json", ErrorCode::MissingData, missing, ""},
        {200, R"({"value":"x")", ErrorCode::MissingData, missing, ""},
        {200, std::string(100000, '[') + std::string(100000, ']'), ErrorCode::MissingData, missing, ""},
        {201, R"({"value":"x"})", ErrorCode::RequestFailed, R"(Code: 201 Message: {"value":"x"})", ""},
        {204, "", ErrorCode::RequestFailed, "Code: 204", ""},
        {404, "", ErrorCode::RequestFailed, "Code: 404", ""},
        {500, "abc", ErrorCode::RequestFailed, "Code: 500 Message: abc", ""},
    };
    for (const Case& c : cases) {
        answer(c.status, c.body);
        const auto [value, error] = client.getPreference("k");
        // The body is cut to 60 characters in the failure output because the deeply nested row is
        // 200000 characters long.
        EXPECT_EQ(error.code, c.code) << c.status << " " << c.body.substr(0, 60);
        EXPECT_EQ(error.message, c.message) << c.status << " " << c.body.substr(0, 60);
        EXPECT_EQ(value, c.value) << c.status << " " << c.body.substr(0, 60);
    }
    EXPECT_TRUE(log.entries().empty());
}

// Expected when at least one of the two lists is present but no usable entry comes out of it. When
// both are absent the message carries the status and body instead.
constexpr const char* kNoResults = "No results found in response json";
// Expected for an entry of errors that has no setting member.
constexpr const char* kErrorEntryLog = "BrisvaneUserPreferencesSDK: error entry does not contain setting field";
// Expected for an entry of errors whose setting lacks either of its two members; one text covers
// both cases.
constexpr const char* kSettingEntryLog =
    "BrisvaneUserPreferencesSDK: setting entry does not contain name or default field";
// Expected for an entry of results that lacks either member, and once only when it lacks both.
constexpr const char* kResultEntryLog =
    "BrisvaneUserPreferencesSDK: result entry does not contain setting_name or value field";

// One answer to the bulk read and all it must lead to: error, merged map and the warnings in the
// order they are logged. An empty logged list demands silence, it does not mean unchecked.
struct BulkCase {
    std::string description;
    int status;
    std::string body;
    ErrorCode code;
    std::string message;
    SettingsMap settings;
    std::vector<std::string> logged;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BulkCase& c, std::ostream* os) {
    *os << c.description;
}

// Answers already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class BulkAnswers : public Answers, public ::testing::WithParamInterface<BulkCase> {};

// Runs one row through getAllSettings. Settings are compared even when an error is expected, so a
// failing row also proves that the map stays empty.
TEST_P(BulkAnswers, MergeValuesOverDefaults) {
    const BulkCase& c = GetParam();
    answer(c.status, c.body);
    const auto [settings, error] = client.getAllSettings();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(settings, c.settings);

    // Rows list only texts; the level is Warning for each. Comparing whole lists pins the number
    // and order of entries as well as their wording.
    std::vector<LogCapture::Entry> expectedLog;
    for (const std::string& text : c.logged) {
        expectedLog.push_back({Qelt::AppLogInforTypes::Warning, text});
    }
    EXPECT_EQ(log.entries(), expectedLog);
}

// Bodies are parsed for 200 and 400 only, and a 400 with a usable default is Ok. Values from
// results win over defaults from errors whichever list comes first in the body, and within a list
// the later entry wins: a given as 1 then 2 ends as 2. Malformed entries cost one warning each and
// do not stop the rest; those from errors are logged before those from results. Not JSON gives
// InvalidJson, valid JSON without usable entries gives MissingData.
INSTANTIATE_TEST_SUITE_P(
    Table, BulkAnswers,
    ::testing::Values(
        BulkCase{"one result",
                 200,
                 R"({"results":[{"setting_name":"a","value":"1"}]})",
                 ErrorCode::Ok,
                 "",
                 {{"a", "1"}},
                 {}},
        BulkCase{"value over default, errors first",
                 200,
                 R"({"errors":[{"setting":{"name":"a","default":"0"}}],"results":[{"setting_name":"a","value":"1"}]})",
                 ErrorCode::Ok,
                 "",
                 {{"a", "1"}},
                 {}},
        BulkCase{"value over default, results first",
                 200,
                 R"({"results":[{"setting_name":"a","value":"1"}],"errors":[{"setting":{"name":"a","default":"0"}}]})",
                 ErrorCode::Ok,
                 "",
                 {{"a", "1"}},
                 {}},
        BulkCase{"400 with usable defaults",
                 400,
                 R"({"errors":[{"setting":{"name":"b","default":"x"}}]})",
                 ErrorCode::Ok,
                 "",
                 {{"b", "x"}},
                 {}},
        BulkCase{"later entries win within a list",
                 200,
                 R"({"results":[{"setting_name":"a","value":"1"},{"setting_name":"a","value":"2"}],)"
                 R"("errors":[{"setting":{"name":"d","default":"1"}},{"setting":{"name":"d","default":"2"}}]})",
                 ErrorCode::Ok,
                 "",
                 {{"a", "2"}, {"d", "2"}},
                 {}},
        BulkCase{"empty name is a key",
                 200,
                 R"({"results":[{"setting_name":"","value":"v"}]})",
                 ErrorCode::Ok,
                 "",
                 {{"", "v"}},
                 {}},
        BulkCase{"non-string values as text",
                 200,
                 R"({"results":[{"setting_name":"n","value":7},{"setting_name":"b","value":false},)"
                 R"({"setting_name":"z","value":null}]})",
                 ErrorCode::Ok,
                 "",
                 {{"n", "7"}, {"b", "false"}, {"z", ""}},
                 {}},
        BulkCase{"empty results", 200, R"({"results":[]})", ErrorCode::MissingData, kNoResults, {}, {}},
        BulkCase{
            "every entry malformed, one log entry each",
            200,
            R"({"errors":[{"nosetting":1},{"setting":{"name":"a"}},{"setting":{"default":"x"}}],)"
            R"("results":[{"value":"1"},{"setting_name":"a"},{}]})",
            ErrorCode::MissingData,
            kNoResults,
            {},
            {kErrorEntryLog, kSettingEntryLog, kSettingEntryLog, kResultEntryLog, kResultEntryLog, kResultEntryLog}},
        BulkCase{"malformed entries are skipped, good ones kept",
                 400,
                 R"({"errors":[{"setting":{"name":"a"}},{"setting":{"name":"b","default":"x"}}],)"
                 R"("results":[{"setting_name":"c"}]})",
                 ErrorCode::Ok,
                 "",
                 {{"b", "x"}},
                 {kSettingEntryLog, kResultEntryLog}},
        BulkCase{"lists that are not arrays yield nothing",
                 200,
                 R"({"results":{"setting_name":"a","value":"1"}})",
                 ErrorCode::MissingData,
                 kNoResults,
                 {},
                 {}},
        BulkCase{"neither member", 200, "{}", ErrorCode::MissingData, "Code: 200 Message: {}", {}, {}},
        BulkCase{"neither member, other fields",
                 400,
                 R"({"result":[]})",
                 ErrorCode::MissingData,
                 R"(Code: 400 Message: {"result":[]})",
                 {},
                 {}},
        BulkCase{"not json with 200", 200, "<html>", ErrorCode::InvalidJson, "Code: 200 Message: <html>", {}, {}},
        BulkCase{"not json with 400", 400, "", ErrorCode::InvalidJson, "Code: 400", {}, {}},
        // JSON lets a number have any size: one that no double holds leaves
        // the body valid, in an entry skipped as malformed or anywhere else.
        BulkCase{"number beyond any double in a malformed entry",
                 200,
                 R"({"results":[{"settinglue":1e4042},{"setting_name":"a","value":"1"}]})",
                 ErrorCode::Ok,
                 "",
                 {{"a", "1"}},
                 {kResultEntryLog}},
        BulkCase{"number beyond any double beside the results",
                 200,
                 R"({"results":[{"setting_name":"a","value":"1"}],"meta":{"n":1e400}})",
                 ErrorCode::Ok,
                 "",
                 {{"a", "1"}},
                 {}},
        BulkCase{"too deep to parse",
                 200,
                 std::string(10000, '[') + std::string(10000, ']'),
                 ErrorCode::InvalidJson,
                 "Code: 200 Message: " + std::string(10000, '[') + std::string(10000, ']'),
                 {},
                 {}},
        BulkCase{
            "other status is not parsed", 500, "<html>", ErrorCode::RequestFailed, "Code: 500 Message: <html>", {}, {}},
        BulkCase{"201 fails whatever the body",
                 201,
                 R"({"results":[{"setting_name":"a","value":"1"}]})",
                 ErrorCode::RequestFailed,
                 R"(Code: 201 Message: {"results":[{"setting_name":"a","value":"1"}]})",
                 {},
                 {}},
        BulkCase{"204", 204, "", ErrorCode::RequestFailed, "Code: 204", {}, {}},
        BulkCase{"transport failure",
                 0,
                 "Timeout was reached",
                 ErrorCode::RequestFailed,
                 "Code: 0 Message: Timeout was reached",
                 {},
                 {}}),
    [](const auto& testInfo) { return TestSupport::testName(testInfo.param.description); });

} // namespace
