// The client library's reading of the service's answers: every input is one
// answer (status, headers, body), given to each of the four operations by an
// HTTP client that answers at once. No input may crash an operation, and
// each outcome must be the one the library documents, checked against an
// independent reading of the body with Boost.JSON.
//
// Input: the status on the first line, "Name: value" header lines, an empty
// line, then the body, e.g. "200\nContent-Type: application/json\n\n{...}".

#include "FuzzCheck.h"
#include "FuzzJson.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/AppLogMgr.h>
#include <Qelt/IHTTPClient.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using BrisvaneFuzz::check;
using namespace Qelt::BrisvaneUserPreferencesSDK;
namespace json = boost::json;

// Gives every request the same answer before queueRequest returns.
class AnsweringClient final : public Qelt::IHTTPClient {
public:
    explicit AnsweringClient(Qelt::HTTPResponse answer) : m_answer(std::move(answer)) {}

    void queueRequest(const Qelt::HTTPRequest& request) override { request.deliver(m_answer); }
    void whenAllRequests(const std::vector<Qelt::HTTPRequest>& /*requests*/, BatchCallback /*callback*/,
                         Qelt::HTTPRequest::ExecutionType /*executionType*/) override {
        check(false, "the client library never runs batches");
    }

private:
    Qelt::HTTPResponse m_answer;
};

// How many entries the library has logged since the last call; the sink
// replaces the default one, which would write every entry to stderr.
std::size_t& loggedEntries() {
    static std::size_t count = 0;
    return count;
}

std::int32_t statusOf(std::string_view line) {
    std::int32_t status = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), status);
    static_cast<void>(end);
    return error == std::errc{} ? status : 0;
}

// The error invariant every operation keeps: Ok has no message, anything else
// says what went wrong.
void checkError(const Error& error) {
    check(error.isOk() == error.message.empty(), "Ok has an empty message and only Ok has");
    check(error.code == ErrorCode::Ok || error.code == ErrorCode::InvalidJson || error.code == ErrorCode::MissingData ||
              error.code == ErrorCode::RequestFailed,
          "operations produce only Ok, InvalidJson, MissingData and RequestFailed");
}

void checkStatusMessage(const Error& error, std::int32_t status, const std::string& body) {
    std::string expected = "Code: " + std::to_string(status);
    if (!body.empty()) {
        expected += " Message: " + body;
    }
    check(error.message == expected, "a status failure says \"Code: <status> Message: <body>\"");
}

// A value as the library turns it into text (JSONRef::asHString with an empty
// fallback).
std::string textOf(const json::value& value) {
    switch (value.kind()) {
    case json::kind::string:
        return std::string(value.get_string());
    case json::kind::int64:
        return std::to_string(value.get_int64());
    case json::kind::uint64:
        return std::to_string(value.get_uint64());
    case json::kind::double_: {
        if (std::isinf(value.get_double())) {
            return BrisvaneFuzz::infinityAsTheLibraryWrites(value.get_double());
        }
        std::array<char, 32> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get_double());
        return {buffer.data(), result.ptr};
    }
    case json::kind::bool_:
        return value.get_bool() ? "true" : "false";
    case json::kind::object:
    case json::kind::array:
        return BrisvaneFuzz::compactTextAsTheLibraryWrites(value);
    case json::kind::null:
        break;
    }
    return {};
}

const json::value* member(const json::value& value, std::string_view name) {
    const json::object* object = value.if_object();
    return object != nullptr ? object->if_contains(name) : nullptr;
}

void checkWriteOrRemoval(const Error& error, std::int32_t status, const std::string& body) {
    checkError(error);
    const bool successful = status >= 200 && status <= 299;
    check(error.isOk() == successful, "a write or removal is Ok exactly for a 2xx status");
    if (!successful) {
        check(error.code == ErrorCode::RequestFailed, "a write or removal fails only as RequestFailed");
        checkStatusMessage(error, status, body);
    }
}

void checkRead(const BrisvaneUserPreferencesSDKImpl& client, std::int32_t status, const std::string& body) {
    const auto [value, error] = client.getPreference("key");
    checkError(error);
    check(error.isOk() || value.empty(), "a failed read gives no value");
    if (status != 200) {
        check(error.code == ErrorCode::RequestFailed, "a read is RequestFailed for a status other than 200");
        checkStatusMessage(error, status, body);
        return;
    }
    const std::optional<json::value> document = BrisvaneFuzz::readAsTheLibraryDoes(body);
    const json::value* expected = document ? member(*document, "value") : nullptr;
    if (expected == nullptr) {
        check(error.code == ErrorCode::MissingData, "a read without a member \"value\" is MissingData");
        return;
    }
    check(error.isOk(), "a read of status 200 with a member \"value\" is Ok");
    check(value == textOf(*expected), "a read gives the member \"value\" as text");
}

void checkListing(const BrisvaneUserPreferencesSDKImpl& client, std::int32_t status, const std::string& body) {
    loggedEntries() = 0;
    const auto [settings, error] = client.getAllSettings();
    checkError(error);
    check(error.isOk() || settings.empty(), "a failed listing gives no settings");
    if (status != 200 && status != 400) {
        check(error.code == ErrorCode::RequestFailed, "a listing is RequestFailed for a status other than 200, 400");
        checkStatusMessage(error, status, body);
        check(loggedEntries() == 0, "a refused listing logs nothing");
        return;
    }
    const std::optional<json::value> document = BrisvaneFuzz::readAsTheLibraryDoes(body);
    if (!document) {
        check(error.code == ErrorCode::InvalidJson, "a listing that is not JSON is InvalidJson");
        checkStatusMessage(error, status, body);
        return;
    }
    const json::value* errors = member(*document, "errors");
    const json::value* results = member(*document, "results");
    if (errors == nullptr && results == nullptr) {
        check(error.code == ErrorCode::MissingData, "a listing without results and errors is MissingData");
        checkStatusMessage(error, status, body);
        return;
    }

    // The documented merge: defaults from "errors" first, then values from
    // "results" over them; a malformed entry is skipped and logged.
    SettingsMap expected;
    std::size_t malformed = 0;
    if (const json::array* entries = errors != nullptr ? errors->if_array() : nullptr) {
        for (const json::value& entry : *entries) {
            const json::value* setting = member(entry, "setting");
            const json::value* name = setting != nullptr ? member(*setting, "name") : nullptr;
            const json::value* defaultValue = name != nullptr ? member(*setting, "default") : nullptr;
            if (defaultValue == nullptr) {
                ++malformed;
                continue;
            }
            expected.insert_or_assign(textOf(*name), textOf(*defaultValue));
        }
    }
    if (const json::array* entries = results != nullptr ? results->if_array() : nullptr) {
        for (const json::value& entry : *entries) {
            const json::value* name = member(entry, "setting_name");
            const json::value* value = name != nullptr ? member(entry, "value") : nullptr;
            if (value == nullptr) {
                ++malformed;
                continue;
            }
            expected.insert_or_assign(textOf(*name), textOf(*value));
        }
    }
    check(loggedEntries() == malformed, "each malformed entry of a listing is logged once");
    if (expected.empty()) {
        check(error.code == ErrorCode::MissingData && error.message == "No results found in response json",
              "a listing with no usable entry is MissingData");
        return;
    }
    check(error.isOk(), "a listing with a usable entry is Ok");
    check(settings == expected, "a listing merges values over defaults");
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Qelt::AppLogMgr::get().setSink(
        [](Qelt::AppLogInforTypes /*type*/, const std::string& /*text*/) { ++loggedEntries(); });
    return 0;
}

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const BrisvaneFuzz::Message message = BrisvaneFuzz::parseMessage({reinterpret_cast<const char*>(data), size});
    const std::int32_t status = statusOf(message.firstLine);
    const std::string body(message.body);
    Qelt::HTTPResponse::Headers headers;
    for (const auto& [name, value] : message.headers) {
        headers.emplace_back(name, value);
    }

    const BrisvaneUserPreferencesSDKImpl client(
        "http://svc", "scope", "user",
        std::make_shared<AnsweringClient>(Qelt::HTTPResponse(status, body, std::move(headers))));
    checkWriteOrRemoval(client.setPreference("key", "value"), status, body);
    checkWriteOrRemoval(client.clearPreference("key"), status, body);
    checkRead(client, status, body);
    checkListing(client, status, body);
    return 0;
}
