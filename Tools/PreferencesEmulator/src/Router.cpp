#include "Router.h"

#include "HostCheck.h"
#include "Utf8.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace BrisvaneEmulator {
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// An answer that no fault has touched.
Answer plain(Response response) {
    Answer answer;
    answer.response = std::move(response);
    return answer;
}

// What the user has set goes to "results", and declared settings the user lacks go to "errors"
// with their defaults. With a and b declared and b and c set, "results" holds b and c, and
// "errors" holds a.
json::value listing(const PreferenceStore::UserPreferences& set, const SettingsCatalog::Defaults& declared) {
    json::array results;
    for (const auto& [name, value] : set) {
        results.push_back(json::object{{"setting_name", name}, {"value", value}});
    }
    json::array errors;
    for (const auto& [name, def] : declared) {
        if (set.find(name) == set.end()) {
            errors.push_back(json::object{{"setting", json::object{{"name", name}, {"default", def}}}});
        }
    }
    return json::object{{"results", std::move(results)}, {"errors", std::move(errors)}};
}

// Called from the catch blocks of noexcept functions, where a further exception would end the
// process; hence the try of its own.
Response internalError(const Request& request) noexcept {
    try {
        return errorAnswer(request, http::status::internal_server_error, "internal error");
    } catch (...) {
        // Not even the error answer could be built (lack of memory): an
        // empty 500 still tells the client what happened.
        Response bare;
        bare.result(http::status::internal_server_error);
        bare.keep_alive(false);
        return bare;
    }
}

Response injectedFailure(const Request& request, const Fault& fault) {
    // The cast keeps the number even when Beast has no name for it, so the client sees the very
    // code that was asked for.
    Response response = errorAnswer(request, static_cast<http::status>(fault.status),
                                    "failure injected by the emulator (status " + std::to_string(fault.status) + ")");
    if (http::int_to_status(fault.status) == http::status::unknown) {
        response.reason("Injected Failure"); // a code without a reason phrase of its own, such as 499
    }
    if (fault.retryAfterSeconds) {
        response.set(http::field::retry_after, std::to_string(*fault.retryAfterSeconds));
    }
    return response;
}

// The request's own fault instruction, if it carries one. Throws
// std::invalid_argument for one that cannot be followed.
std::optional<FaultInstruction> instructionOf(const Request& request) {
    const auto header = request.find(FaultInjector::headerName);
    if (header == request.end()) {
        return std::nullopt;
    }
    // find() gives only the first such header, so without this check a second one would be ignored
    // silently.
    if (request.count(FaultInjector::headerName) > 1) {
        throw std::invalid_argument("give one instruction, not several headers");
    }
    return parseFaultInstruction(header->value());
}

constexpr std::string_view kBusySending = "the emulator is busy sending other answers; try again shortly";

// Whether a browser says the request comes from another site's page. Other
// clients send neither header; a second of either is not believed to be the
// browser's own (the server refuses such a request before this).
bool fromAnotherSite(const Request& request) {
    if (request.count("Sec-Fetch-Site") > 1 || request.count(http::field::origin) > 1) {
        return true;
    }
    if (const auto site = request.find("Sec-Fetch-Site"); site != request.end()) {
        if (!boost::beast::iequals(site->value(), "same-origin") && !boost::beast::iequals(site->value(), "none")) {
            return true;
        }
    }
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) {
        return false;
    }
    const auto host = request.find(http::field::host);
    return host == request.end() || !boost::beast::iequals(origin->value(), "http://" + std::string(host->value()));
}

// The password of Basic credentials ("user:password" in base64), or none
// when they are malformed.
std::optional<std::string> basicPassword(std::string_view encoded) {
    namespace base64 = boost::beast::detail::base64;
    // Room for the last, partial group too: the decoder writes up to two
    // bytes for it, beyond what decoded_size() allows for.
    std::string decoded((encoded.size() + 3) / 4 * 3, '\0');
    const auto [written, read] = base64::decode(decoded.data(), encoded.data(), encoded.size());
    const std::string_view padding = encoded.substr(read); // where the decoder stopped
    // The decoder stops at the first "=" or invalid character. For "YTpiYw==", which is "a:bc",
    // there is room for 6 bytes; it reads 6 characters, writes 4 bytes and leaves "==", which
    // passes. A longer rest, or one with anything else in it, means malformed input.
    if (padding.size() > 2 || padding.find_first_not_of('=') != std::string_view::npos) {
        return std::nullopt;
    }
    decoded.resize(written);
    // Split at the first colon, so the password may hold colons itself: "a:b:c" gives "b:c".
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return decoded.substr(colon + 1);
}

} // namespace

bool constantTimeEquals(std::string_view presented, std::string_view expected) {
    // Walks the whole expected text whatever the presented one holds; only
    // the presented length, which the caller chose, shapes the loop.
    unsigned difference = presented.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto mine = static_cast<unsigned char>(expected[i]);
        // Past the end of the presented text the complement stands in, which differs from the
        // expected byte in every bit. For "ab" against "abc" the difference starts at 1 and the
        // third step sets all eight low bits. A presented text that is too long is caught by the
        // starting value alone.
        const auto theirs = static_cast<unsigned char>(i < presented.size() ? presented[i] : ~expected[i]);
        difference |= static_cast<unsigned>(mine ^ theirs);
    }
    return difference == 0U;
}

Answer Router::answer(const Request& request) const noexcept {
    try {
        return route(request, m_options.faults.get());
    } catch (...) {
        return plain(internalError(request));
    }
}

Response Router::handle(const Request& request) const noexcept {
    try {
        // With no injector a fault header is not even parsed, and no request is dropped, so the
        // response is always filled in.
        return route(request, nullptr).response;
    } catch (...) {
        return internalError(request);
    }
}

bool Router::authorised(const Request& request, bool forInspector) const {
    // With no token configured, every request passes.
    if (!m_options.token) {
        return true;
    }
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) {
        return false;
    }
    const std::string_view value = header->value();
    // Splits at the first blank and skips any more of them: "Bearer  abc" gives "Bearer" and
    // "abc". The scheme is compared without regard to case, the token exactly.
    const auto space = value.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = value.substr(0, space);
    std::string_view credentials = value.substr(space);
    while (!credentials.empty() && (credentials.front() == ' ' || credentials.front() == '\t')) {
        credentials.remove_prefix(1);
    }
    if (boost::beast::iequals(scheme, "Bearer")) {
        return constantTimeEquals(credentials, *m_options.token);
    }
    // Basic credentials count only for inspector paths; for a service resource they are refused
    // even with the right password.
    if (forInspector && boost::beast::iequals(scheme, "Basic")) {
        // A browser asks its user for a name and a password; any name goes.
        const auto password = basicPassword(credentials);
        return password && constantTimeEquals(*password, *m_options.token);
    }
    return false;
}

// Refusals that do not depend on the resource come first, faults next, so that
// an unauthorised client learns nothing from faults and a faulty request
// never reaches the store.
Answer Router::route(const Request& request, FaultInjector* faults) const {
    const auto target = boost::urls::parse_origin_form(request.target());
    const bool forInspector = m_options.inspector && target && !target->segments().empty() &&
                              target->segments().front() == Inspector::pathSegment;
    if (std::optional<Answer> refused = refusal(request, forInspector)) {
        return std::move(*refused);
    }

    if (!target) {
        return plain(errorAnswer(request, http::status::bad_request, "malformed request target"));
    }
    std::vector<std::string> segments;
    for (std::string segment : target->segments()) {
        if (!isValidUtf8(segment)) {
            return plain(errorAnswer(request, http::status::bad_request, "path segment is not valid UTF-8"));
        }
        segments.push_back(std::move(segment));
    }

    if (forInspector) {
        InspectorAnswer inspected = m_options.inspector->handle(request, *target, segments);
        Answer answer = plain(std::move(inspected.response));
        answer.heldMemory = std::move(inspected.heldMemory);
        answer.recorded = false;
        return answer;
    }

    // Outside the service's protocol, which has no path starting with "_".
    if (segments.size() == 2 && segments[0] == "_emulator" && segments[1] == "shutdown" && m_options.onShutdown) {
        return shutdown(request);
    }

    const bool isV1 =
        segments.size() == 6 && segments[0] == "v1" && segments[1] == "preference" && segments[3] == "user";
    const bool isV2 =
        segments.size() == 5 && segments[0] == "v2" && segments[1] == "preferences" && segments[3] == "user";
    if (!isV1 && !isV2) {
        return plain(errorAnswer(request, http::status::not_found, "no such resource"));
    }

    Answer answer;
    answer.resource = ServiceResource{segments[2], segments[4], isV1 ? std::optional(segments[5]) : std::nullopt};
    if (faults != nullptr && injectFault(request, *faults, answer)) {
        return answer;
    }
    serveWithinBudget(request, segments, answer);
    return answer;
}

std::optional<Answer> Router::refusal(const Request& request, bool forInspector) const {
    if (!forInspector && m_options.hostNames && !isAddressedToUs(request, *m_options.hostNames)) {
        return plain(errorAnswer(request, http::status::forbidden,
                                 "the emulator answers only requests addressed to an IP address, localhost or the "
                                 "name it listens on"));
    }
    if (!authorised(request, forInspector)) {
        Response response = errorAnswer(request, http::status::unauthorized, "a valid access token is required");
        response.set(http::field::www_authenticate,
                     forInspector ? R"(Basic realm=")" + std::string(Inspector::realm) + R"(", charset="UTF-8")"
                                  : std::string("Bearer"));
        Answer refused = plain(std::move(response));
        refused.recorded = !forInspector;
        return refused;
    }
    if (request.body().size() > m_options.maxBodyBytes) {
        return plain(errorAnswer(request, http::status::payload_too_large, "request body is too large"));
    }
    return std::nullopt;
}

Answer Router::shutdown(const Request& request) const {
    // A page of another site may send a POST here unasked (a "simple"
    // request), but not a PUT: that needs a CORS preflight, which is never
    // answered. A browser that says where the request comes from is
    // believed too.
    if (request.method() != http::verb::put) {
        return plain(methodNotAllowed(request, "PUT"));
    }
    if (fromAnotherSite(request)) {
        return plain(errorAnswer(request, http::status::forbidden, "another site's page may not stop the emulator"));
    }
    m_options.onShutdown();
    Response response =
        makeJsonResponse(http::status::accepted, json::object{{"status", "stopping"}}, request.version(), false);
    return plain(std::move(response));
}

bool Router::injectFault(const Request& request, FaultInjector& faults, Answer& answer) const {
    std::optional<FaultInstruction> instruction;
    try {
        instruction = instructionOf(request);
    } catch (const std::invalid_argument& e) {
        answer.response =
            errorAnswer(request, http::status::bad_request, std::string(FaultInjector::headerName) + ": " + e.what());
        return true;
    }
    answer.fault = faults.decide(instruction);
    if (answer.fault.outcome == Fault::Outcome::Fail) {
        answer.response = injectedFailure(request, answer.fault);
        return true;
    }
    return answer.fault.outcome == Fault::Outcome::Drop;
}

void Router::serveWithinBudget(const Request& request, const std::vector<std::string>& segments, Answer& answer) const {
    const bool isV2 = segments.size() == 5;
    // A listing is let in before it is built, on what its settings take in
    // the store, so that building it is bounded too (a value is 1 MiB at
    // most); either is held against the budget until it has been sent.
    const bool read = request.method() == http::verb::get;
    if (read && isV2) {
        const PreferenceStore::Extent extent = m_store.userExtent(segments[2], segments[4]);
        constexpr std::size_t kPerEntry = 40; // {"setting_name":"","value":""},
        answer.heldMemory = m_answerBudget.reserve(extent.bytes + kPerEntry * extent.entries);
        if (!answer.heldMemory) {
            answer.response = busyAnswer(request, kBusySending);
            return;
        }
    }
    answer.response = serve(request, segments);
    if (read && !isV2) {
        answer.heldMemory = m_answerBudget.reserve(answer.response.body().size());
        if (!answer.heldMemory) {
            answer.response = busyAnswer(request, kBusySending);
            return;
        }
    }
    // A listing served is answered 400 only when it is incomplete.
    answer.defaultsIncluded = isV2 && answer.response.result() == http::status::bad_request;
}

// Relies on route() having checked the shape: five segments for a listing, six for a single
// preference. With any other count the indexing below could run past the end.
Response Router::serve(const Request& request, const std::vector<std::string>& segments) const {
    const bool isV2 = segments.size() == 5;
    const std::string& scope = segments[2];
    const std::string& user = segments[4];

    if (isV2) {
        if (request.method() != http::verb::get) {
            return methodNotAllowed(request, "GET");
        }
        const json::value body = listing(m_store.userPreferences(scope, user), m_catalog.declaredFor(scope));
        // Complete means that the user has set every setting declared for the scope. Otherwise the
        // same body goes out with 400, still holding all results beside the defaults.
        const bool complete = body.get_object().at("errors").get_array().empty();
        return jsonAnswer(request, complete ? http::status::ok : http::status::bad_request, body);
    }

    const std::string& key = segments[5];
    // The method is checked before the key, so a POST with an empty key gets 405 and not 400.
    switch (request.method()) {
    case http::verb::get:
    case http::verb::put:
    case http::verb::delete_:
        break;
    default:
        return methodNotAllowed(request, "GET, PUT, DELETE");
    }
    if (key.empty()) {
        return errorAnswer(request, http::status::bad_request, "the preference key must not be empty");
    }

    if (request.method() == http::verb::get) {
        const auto value = m_store.get(scope, user, key);
        if (!value) {
            return errorAnswer(request, http::status::not_found, "preference not set");
        }
        return jsonAnswer(request, http::status::ok, json::object{{"value", *value}});
    }
    if (request.method() == http::verb::delete_) {
        // Finding and removing happen under one lock in the store, so of two simultaneous deletes
        // just one gets the 204.
        if (!m_store.erase(scope, user, key)) {
            return errorAnswer(request, http::status::not_found, "preference not set");
        }
        return noContent(request);
    }

    boost::system::error_code parseError;
    // PUT is the one method left here. The overload with an error code is needed: malformed text
    // would otherwise throw and end as a 500.
    const json::value body = json::parse(request.body(), parseError);
    if (parseError) {
        return errorAnswer(request, http::status::bad_request, "request body is not valid JSON");
    }
    if (!body.is_object()) {
        return errorAnswer(request, http::status::bad_request, "request body must be a JSON object");
    }
    // Other members of the object are ignored.
    const json::value* value = body.get_object().if_contains("value");
    if (value == nullptr) {
        return errorAnswer(request, http::status::bad_request, "request body has no member \"value\"");
    }
    if (!value->is_string()) {
        return errorAnswer(request, http::status::bad_request, "member \"value\" must be a string");
    }
    // Reached only after the checks above, so a refused PUT leaves the earlier value in place.
    m_store.set(scope, user, key, std::string(value->get_string()));
    return noContent(request);
}

} // namespace BrisvaneEmulator
