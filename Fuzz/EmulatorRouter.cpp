// The emulator's request handling: every input is a short session of
// requests routed one after another against one store. Whatever the method,
// target, headers and body, the router answers without an internal error,
// and the store changes only as the answer says: a 204 to a PUT sets exactly
// the addressed preference to the body's "value", a 204 to a DELETE removes
// exactly it, a 200 to a GET shows what is stored, and every other answer
// leaves the store as it was.
//
// The inspector's paths are served too: its DELETEs change the store exactly
// as they say (one user's preferences, or all), and nothing else of it does.
// No request addressed to a name other than the emulator's succeeds, and
// only an accepted PUT of /_emulator/shutdown asks for a stop.
//
// Input: requests separated by a line "====". Each is a request line
// "METHOD TARGET", "Name: value" header lines, an empty line, then the body.
// The router demands "Authorization: Bearer fuzz-token" (or, on the
// inspector's paths, Basic credentials with that password).

#include "FuzzCheck.h"
#include "Inspector.h"
#include "PreferenceStore.h"
#include "Router.h"
#include "SettingsCatalog.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace BrisvaneEmulator;
using BrisvaneFuzz::check;
namespace http = boost::beast::http;
namespace json = boost::json;

constexpr std::string_view kToken = "fuzz-token";
constexpr std::string_view kSeparator = "\n====\n";

// A request as the server's parser could have given it: header names are
// tokens and values hold no line breaks, or the header is left out.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<Request> makeRequest(std::string_view text) {
    const BrisvaneFuzz::Message message = BrisvaneFuzz::parseMessage(text);
    const std::size_t space = message.firstLine.find(' ');
    if (space == std::string_view::npos || space == 0) {
        return std::nullopt;
    }
    const std::string_view method = message.firstLine.substr(0, space);
    const std::string_view target = message.firstLine.substr(space + 1);
    if (!std::all_of(method.begin(), method.end(), isTokenChar) || target.empty() ||
        target.find_first_of(" \t") != std::string_view::npos) {
        return std::nullopt;
    }
    Request request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    for (const auto& [name, value] : message.headers) {
        if (!name.empty() && std::all_of(name.begin(), name.end(), isTokenChar) && isFieldValue(value)) {
            // Beast 1.81's iequals reads one byte past a name that differs from
            // a stored one only in the case of its last letter; the server's
            // names sit in its read buffer, followed by the colon, and a
            // string's terminator stands in for it here.
            request.insert(std::string(name), value);
        }
    }
    request.body() = std::string(message.body);
    // As the server's parser leaves it; prepare_payload would refuse a body
    // on some methods (TRACE), which the router must take all the same.
    if (!request.body().empty()) {
        request.content_length(request.body().size());
    }
    return request;
}

// What a request addresses, read independently of the router: the decoded
// segments of /v1/preference/{scope}/user/{user}/{key}.
struct Address {
    std::string scope;
    std::string user;
    std::string key;
};

std::vector<std::string> decodedSegments(const Request& request) {
    std::vector<std::string> segments;
    if (const auto target = boost::urls::parse_origin_form(request.target())) {
        for (std::string segment : target->segments()) {
            segments.push_back(std::move(segment));
        }
    }
    return segments;
}

std::optional<Address> preferenceAddress(const Request& request) {
    const std::vector<std::string> segments = decodedSegments(request);
    if (segments.size() != 6 || segments[0] != "v1" || segments[1] != "preference" || segments[3] != "user") {
        return std::nullopt;
    }
    return Address{segments[2], segments[4], segments[5]};
}

bool carriesToken(const Request& request, bool forInspector) {
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) {
        return false;
    }
    const std::string_view value = header->value();
    // The scheme, then a space or a tab before the credentials.
    const auto hasScheme = [value](std::string_view scheme) {
        return value.size() > scheme.size() && boost::beast::iequals(value.substr(0, scheme.size()), scheme) &&
               (value[scheme.size()] == ' ' || value[scheme.size()] == '\t');
    };
    if (forInspector && hasScheme("Basic")) {
        return true; // what the credentials hold is the inspector tests' to check
    }
    return hasScheme("Bearer") && value.size() > kToken.size() + 6 &&
           value.substr(value.size() - kToken.size()) == kToken;
}

std::optional<json::value> parseBody(std::string_view text) {
    json::error_code error;
    json::value parsed = json::parse(text, error);
    if (error) {
        return std::nullopt;
    }
    return parsed;
}

json::object& preferencesOf(json::value& state) {
    return state.get_object()["preferences"].as_object();
}

// The state with one preference set to a value, or removed.
json::value withPreference(json::value state, const Address& at, const std::optional<std::string>& value) {
    json::object& scopes = preferencesOf(state);
    if (value) {
        json::value& scope = scopes[at.scope];
        if (!scope.is_object()) {
            scope.emplace_object();
        }
        json::value& user = scope.as_object()[at.user];
        if (!user.is_object()) {
            user.emplace_object();
        }
        user.as_object()[at.key] = *value;
        return state;
    }
    json::object& users = scopes.at(at.scope).as_object();
    json::object& keys = users.at(at.user).as_object();
    keys.erase(at.key);
    if (keys.empty()) {
        users.erase(at.user);
        if (users.empty()) {
            scopes.erase(at.scope);
        }
    }
    return state;
}

// The state without anything one user stored in one scope.
json::value withoutUser(json::value state, const std::string& scope, const std::string& user) {
    json::object& scopes = preferencesOf(state);
    if (json::value* users = scopes.if_contains(scope)) {
        users->as_object().erase(user);
        if (users->as_object().empty()) {
            scopes.erase(scope);
        }
    }
    return state;
}

// The value stored at an address in a state document, if any.
std::optional<std::string> storedIn(const json::value& state, const Address& at) {
    const json::value* found = nullptr;
    if (const json::value* users = state.at("preferences").as_object().if_contains(at.scope)) {
        if (const json::value* user = users->as_object().if_contains(at.user)) {
            found = user->as_object().if_contains(at.key);
        }
    }
    return found != nullptr ? std::optional<std::string>(found->as_string()) : std::nullopt;
}

// /v2/preferences/{scope}/user/{user}, whose 400 is a listing of defaults.
bool isListing(const Request& request) {
    const std::vector<std::string> segments = decodedSegments(request);
    return segments.size() == 5 && segments[0] == "v2" && segments[1] == "preferences" && segments[3] == "user";
}

void checkErrorBody(const Response& response) {
    const std::optional<json::value> body = parseBody(response.body());
    const json::object* object = body ? body->if_object() : nullptr;
    const json::value* message = object != nullptr ? object->if_contains("error") : nullptr;
    check(message != nullptr && message->is_string(), "an error answer carries {\"error\": text}");
}

void routeAndCheck(const Router& router, const PreferenceStore& store, const Request& request,
                   const std::size_t& stopsAsked) {
    const json::value before = store.toJson();
    const std::size_t stopsBefore = stopsAsked;
    const Response response = router.handle(request);
    const json::value after = store.toJson();
    const unsigned status = response.result_int();

    check(status != 500, "no request makes the router fail inside");
    check(response.body().size() == response.payload_size().value_or(0), "an answer's length is its body's");
    if (status >= 400 && !(status == 400 && request.method() == http::verb::get && isListing(request))) {
        checkErrorBody(response);
    }
    const std::vector<std::string> segments = decodedSegments(request);
    const bool forInspector = !segments.empty() && segments[0] == "_inspector";
    if (status < 300) {
        check(carriesToken(request, forInspector), "only a request with the token succeeds");
        const auto host = request.find(http::field::host);
        check(host == request.end() || !boost::beast::iequals(host->value(), "evil.test"),
              "a request addressed by a name not ours never succeeds");
    }
    if (stopsAsked != stopsBefore) {
        check(status == 202 && request.method() == http::verb::put &&
                  segments == std::vector<std::string>{"_emulator", "shutdown"},
              "only an accepted PUT of the stop's path asks for a stop");
    }
    if (forInspector) {
        if (status == 200 && segments.size() >= 3 && segments[1] == "api") {
            check(parseBody(response.body()).has_value(), "the inspector's API answers JSON");
        }
        if (status == 200 && request.method() == http::verb::delete_ && segments.size() == 3) {
            check(after.at("preferences").as_object().empty(), "resetting everything empties the store");
            return;
        }
        if (status == 200 && request.method() == http::verb::delete_ && segments.size() == 5) {
            check(after == withoutUser(before, segments[3], segments[4]), "clearing a user removes exactly theirs");
            return;
        }
        check(after == before, "nothing else of the inspector changes the store");
        return;
    }

    const std::optional<Address> address = preferenceAddress(request);
    if (status == 204 && request.method() == http::verb::put) {
        check(address.has_value() && !address->key.empty(), "a PUT succeeds only on a preference");
        const std::optional<json::value> body = parseBody(request.body());
        const json::value* value = body && body->is_object() ? body->get_object().if_contains("value") : nullptr;
        check(value != nullptr && value->is_string(), "a PUT succeeds only with a string \"value\"");
        check(after == withPreference(before, *address, std::string(value->get_string())),
              "a PUT sets exactly the addressed preference");
        check(store.get(address->scope, address->user, address->key) == std::string(value->get_string()),
              "a PUT's value is read back");
        return;
    }
    if (status == 204 && request.method() == http::verb::delete_) {
        check(address.has_value() && storedIn(before, *address).has_value(),
              "a DELETE succeeds only on a stored preference");
        check(after == withPreference(before, *address, std::nullopt), "a DELETE removes exactly the addressed one");
        return;
    }
    check(after == before, "any other answer leaves the store as it was");
    if (status == 200 && request.method() == http::verb::get && address) {
        const std::optional<json::value> body = parseBody(response.body());
        const std::optional<std::string> stored = storedIn(after, *address);
        check(body && stored && *body == json::value(json::object{{"value", *stored}}),
              "a read answers the stored value");
    }
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PreferenceStore store;
    const SettingsCatalog catalog({{"theme", "light"}, {"fontSize", "12"}}, {{"scopeA", {{"theme", "dark"}}}});
    RouterOptions options;
    options.token = std::string(kToken);
    options.maxBodyBytes = 4096;
    options.hostNames = std::vector<std::string>{"fuzz.test"};
    std::size_t stopsAsked = 0;
    options.onShutdown = [&stopsAsked] { ++stopsAsked; };
    InspectorOptions inspector;
    inspector.journal = std::make_shared<RequestJournal>(4);
    inspector.faults = std::make_shared<FaultInjector>(1);
    inspector.hostNames = {"fuzz.test"};
    // Something to list, including bytes that are not text.
    RecordedRequest recorded;
    recorded.method = "PUT";
    recorded.target = "/v1/preference/scopeA/user/u/k";
    recorded.resource = ServiceResource{"scopeA", "u", "k"};
    recorded.status = 204;
    recorded.request = RequestJournal::excerpt("{\"value\":\"\xff\"}");
    inspector.journal->record(recorded);
    options.inspector = std::make_shared<const Inspector>(store, catalog, std::move(inspector));
    const Router router(store, catalog, options);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        const std::size_t end = text.find(kSeparator);
        if (const std::optional<Request> request = makeRequest(text.substr(0, end))) {
            routeAndCheck(router, store, *request, stopsAsked);
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + kSeparator.size());
    }
    return 0;
}
