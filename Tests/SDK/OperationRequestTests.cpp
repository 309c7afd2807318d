
/*
 * Checks what the four client operations send, and how the response or exception that comes back
 * from the HTTP client reaches the caller. A scripted client stands in for the network: it records
 * each request, and a queued action can look at the request or answer it while the operation is
 * still running. The first tests compare recorded requests and bodies with expected ones. The
 * later ones deliver no response, one or two from inside the action, or throw from it, then check
 * what the operation returns or lets through.
 */
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>
#include <Qelt/JSONNode.h>
#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Method = Qelt::HTTPRequest::Method;
using Qelt::BrisvaneUserPreferencesSDK::Testing::ScriptedHttpClient;

// The scripted client is shared by the fixture and the SDK client, so a test can script answers
// before a call and read the recorded requests after it.
class OperationRequests : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedHttpClient> http = std::make_shared<ScriptedHttpClient>();
    // Members are initialised in the order they are declared, so http must stay above the client
    // that takes it.
    BrisvaneUserPreferencesSDKImpl client{"http://svc", "S", "U", http};
};

// Each row runs one operation and compares its request field by field. No response is delivered,
// so the results are discarded and only the outgoing side is judged.
TEST_F(OperationRequests, EachOperationSendsOneRequestOfItsOwn) {
    using Headers = Qelt::HTTPRequest::Headers;
    // Only the write has a body and so these headers; the rows for the other three operations
    // expect an empty header list.
    const Headers json = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    struct Case {
        std::string operation;
        std::function<void()> call;
        Method method;
        std::string url;
        Headers headers;
        std::string body;
        std::string name;
    };
    // The operation text is looked for in the call site's function name, while the name column is
    // the request's own label. They differ in the last row: getAllSettings sends a request named
    // getAllPreferences.
    const std::vector<Case> cases = {
        {"setPreference", [&] { static_cast<void>(client.setPreference("K", "x")); }, Method::Put,
         "http://svc/v1/preference/S/user/U/K", json, R"({"value":"x"})", "BrisvaneUserPreferencesSDK.setPreference"},
        {"getPreference",
         [&] { static_cast<void>(client.getPreference("K")); },
         Method::Get,
         "http://svc/v1/preference/S/user/U/K",
         {},
         "",
         "BrisvaneUserPreferencesSDK.getPreference"},
        {"clearPreference",
         [&] { static_cast<void>(client.clearPreference("K")); },
         Method::Delete,
         "http://svc/v1/preference/S/user/U/K",
         {},
         "",
         "BrisvaneUserPreferencesSDK.clearPreference"},
        {"getAllSettings",
         [&] { static_cast<void>(client.getAllSettings()); },
         Method::Get,
         "http://svc/v2/preferences/S/user/U",
         {},
         "",
         "BrisvaneUserPreferencesSDK.getAllPreferences"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // All rows share one recorder, so the check is for growth by exactly one: the third row
        // starts at 2 and must end at 3.
        const std::size_t before = http->requests().size();
        // A recorded request has no callback; while it is sent it has one.
        bool hadCallback = false;
        // The flag has to be taken while the request is being sent. The action is queued for the
        // next request, so it must be set up before the call below.
        http->enqueueAction([&hadCallback](const Qelt::HTTPRequest& request) { hadCallback = request.hasCallback(); });
        c.call();
        ASSERT_EQ(http->requests().size(), before + 1);
        const Qelt::HTTPRequest sent = http->lastRequest().value();
        EXPECT_EQ(sent.getMethod(), c.method);
        EXPECT_EQ(sent.getURL(), c.url);
        EXPECT_EQ(sent.getHeaders(), c.headers);
        EXPECT_EQ(sent.getData(), c.body);
        EXPECT_EQ(sent.getName(), c.name);
        // An assertion and not an expectation, because the next line dereferences the pointer.
        ASSERT_NE(sent.getInfo(), nullptr);
        EXPECT_EQ(sent.getInfo()->parent(), nullptr);
        EXPECT_TRUE(sent.recordsTimings());
        // What every request shares, added on the way to the HTTP client.
        EXPECT_EQ(sent.getAuthType(), Qelt::HTTPRequest::AuthType::HostCredentials);
        EXPECT_EQ(sent.timeoutMs, 0U);
        EXPECT_TRUE(hadCallback);
        // The call site is the operation itself.
        EXPECT_NE(std::string(sent.getCallSite().function_name()).find(c.operation), std::string::npos)
            << sent.getCallSite().function_name();
        EXPECT_NE(std::string(sent.getCallSite().file_name()).find("BrisvaneUserPreferencesSDK.cpp"),
                  std::string::npos);
        EXPECT_GT(sent.getCallSite().line(), 0U);
    }
}

// Sends values that would break a body put together without escaping, or that look like other JSON
// types, and parses the body back. The texts 42, true and null must still arrive as strings.
TEST_F(OperationRequests, WriteBodyCarriesTheValueAsOneJsonString) {
    // The row with control characters gives its length, 13, because it contains a NUL byte in the
    // middle and one at the end; built from the bare literal it would stop at the first.
    const std::vector<std::string> values = {
        "x",
        "",
        "42",
        "true",
        "null",
        R"({"value":"nested"})",
        R"(say "hi" \ back\slash)",
        std::string("ctl\x01\x1f\t\r\n\0end\0", 13),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const std::string& value : values) {
        static_cast<void>(client.setPreference("k", value));
        // The request is recorded although no answer is scripted, so the error the call returns
        // does not matter here.
        const std::string body = http->lastRequest().value().getData();
        const Qelt::JSONNode parsed(body);
        ASSERT_TRUE(parsed.isValid()) << body;
        ASSERT_TRUE(parsed.root().isObject());
        ASSERT_TRUE(parsed["value"].isString()) << body;
        // The fallback is a text no row uses, so the row with the empty value cannot pass by way
        // of a default.
        EXPECT_EQ(parsed["value"].asHString("<fallback>"), value) << body;
        // Writing the parsed tree back must reproduce the body byte for byte, which also pins its
        // spacing and its choice of escapes.
        EXPECT_EQ(parsed.stringify(false), body) << "the body has one member and nothing else";
    }
}

TEST_F(OperationRequests, InvalidUtf8InAValueLeavesTheRestOfTheBodyIntact) {
    // Bytes that are not UTF-8 are written as given; a strict service rejects
    // the body rather than storing altered text, and no byte of the value can
    // end the string early.
    const std::string value = "a\xFF\xFE\"b\xC3";
    static_cast<void>(client.setPreference("k", value));
    EXPECT_EQ(http->lastRequest().value().getData(), std::string("{\"value\":\"a\xFF\xFE\\\"b\xC3\"}"));
}

// One row: the responses handed over in order during a single read, then the error code, message
// and value the read must return.
struct DeliveryCase {
    std::string description;
    std::vector<Qelt::HTTPResponse> deliveries;
    ErrorCode code;
    std::string message;
    std::string value;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.description;
}

class RequestExecution : public ::testing::TestWithParam<DeliveryCase> {};

// Delivers every response of the row from within the action, that is, before getPreference has
// returned and while its callback can still be used.
TEST_P(RequestExecution, TheLastDeliveredResponseIsJudged) {
    const DeliveryCase& c = GetParam();
    const auto http = std::make_shared<ScriptedHttpClient>();
    http->enqueueAction([&c](const Qelt::HTTPRequest& request) {
        for (const Qelt::HTTPResponse& response : c.deliveries) {
            request.deliver(response);
        }
    });
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "S", "U", http);
    const auto [value, error] = client.getPreference("K");
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(value, c.value);
}

// With 500 then 200 the read succeeds with x; with 200 then 503 it fails and the earlier value is
// not returned. The message gains its second half only when the body is not empty, hence plain
// Code: 503. The generator turns descriptions into test names, which GoogleTest requires to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, RequestExecution,
    ::testing::Values(
        DeliveryCase{"none: the default response, status 0 and no body", {}, ErrorCode::RequestFailed, "Code: 0", ""},
        DeliveryCase{"one", {Qelt::HTTPResponse(204, "abc")}, ErrorCode::RequestFailed, "Code: 204 Message: abc", ""},
        DeliveryCase{"two: the second replaces the first",
                     {Qelt::HTTPResponse(500, "boom"), Qelt::HTTPResponse(200, R"({"value":"x"})")},
                     ErrorCode::Ok,
                     "",
                     "x"},
        DeliveryCase{"two: a later failure wins",
                     {Qelt::HTTPResponse(200, R"({"value":"x"})"), Qelt::HTTPResponse(503, "")},
                     ErrorCode::RequestFailed,
                     "Code: 503",
                     ""}),
    [](const auto& testInfo) { return TestSupport::testName(testInfo.param.description); });

TEST(RequestExecutionFailure, AnExceptionFromTheHostReachesTheCaller) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    // One action per operation below, since each request uses up one.
    for (int i = 0; i < 4; ++i) {
        http->enqueueAction([](const Qelt::HTTPRequest&) { throw std::runtime_error("host component failure"); });
    }
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "S", "U", http);
    EXPECT_THROW(static_cast<void>(client.setPreference("K", "v")), std::runtime_error);
    EXPECT_THROW(static_cast<void>(client.getPreference("K")), std::runtime_error);
    EXPECT_THROW(static_cast<void>(client.getAllSettings()), std::runtime_error);
    EXPECT_THROW(static_cast<void>(client.clearPreference("K")), std::runtime_error);
    // A request counts as recorded even when its action throws, so all four are there.
    EXPECT_EQ(http->requests().size(), 4U);
}

} // namespace
