#include "Router.h"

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

constexpr std::string_view jsonType = "application/json";

// Every JSON answer, success or error, goes out the same way.
Response jsonResponse(http::status status, const json::value& body, unsigned version, bool keepAlive) {
    Response response{status, version};
    response.set(http::field::content_type, jsonType);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keepAlive);
    response.body() = json::serialize(body);
    response.prepare_payload();
    return response;
}

Response makeJsonResponse(http::status status, const json::value& body, const Request& request) {
    return jsonResponse(status, body, request.version(), request.keep_alive());
}

Response makeNoContent(const Request& request) {
    Response response{http::status::no_content, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

Response errorFor(const Request& request, http::status status, std::string_view message) {
    return makeErrorResponse(status, message, request.version(), request.keep_alive());
}

Response methodNotAllowed(const Request& request, std::string_view allow) {
    Response response = errorFor(request, http::status::method_not_allowed,
                                 "method " + std::string(request.method_string()) + " is not allowed here");
    response.set(http::field::allow, allow);
    return response;
}

// Segments become map keys and go back out inside JSON documents, which must
// be UTF-8; so must they.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0U) == 0xC0U) {
            extra = 1;
            codePoint = lead & 0x1FU;
        } else if ((lead & 0xF0U) == 0xE0U) {
            extra = 2;
            codePoint = lead & 0x0FU;
        } else if ((lead & 0xF8U) == 0xF0U) {
            extra = 3;
            codePoint = lead & 0x07U;
        } else {
            return false;
        }
        if (text.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0U) != 0x80U) {
                return false;
            }
            codePoint = (codePoint << 6U) | (next & 0x3FU);
        }
        constexpr std::array<std::uint32_t, 4> smallestOfLength = {0, 0x80, 0x800, 0x10000};
        if (codePoint < smallestOfLength[extra] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false; // overlong form, beyond Unicode, or a surrogate
        }
        i += extra + 1;
    }
    return true;
}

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

Response internalError(const Request& request) noexcept {
    try {
        return errorFor(request, http::status::internal_server_error, "internal error");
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
    Response response = errorFor(request, static_cast<http::status>(fault.status),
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
    if (request.count(FaultInjector::headerName) > 1) {
        throw std::invalid_argument("give one instruction, not several headers");
    }
    return parseFaultInstruction(header->value());
}

} // namespace

bool constantTimeEquals(std::string_view presented, std::string_view expected) {
    // Walks the whole expected text whatever the presented one holds; only
    // the presented length, which the caller chose, shapes the loop.
    unsigned difference = presented.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto mine = static_cast<unsigned char>(expected[i]);
        const auto theirs = static_cast<unsigned char>(i < presented.size() ? presented[i] : ~expected[i]);
        difference |= static_cast<unsigned>(mine ^ theirs);
    }
    return difference == 0U;
}

Response makeErrorResponse(http::status status, std::string_view message, unsigned version, bool keepAlive) {
    return jsonResponse(status, json::object{{"error", message}}, version, keepAlive);
}

Answer Router::answer(const Request& request) const noexcept {
    try {
        return route(request, m_options.faults.get());
    } catch (...) {
        return Answer{internalError(request), Fault{}};
    }
}

Response Router::handle(const Request& request) const noexcept {
    try {
        return route(request, nullptr).response;
    } catch (...) {
        return internalError(request);
    }
}

bool Router::authorised(const Request& request) const {
    if (!m_options.token) {
        return true;
    }
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) {
        return false;
    }
    std::string_view value = header->value();
    constexpr std::string_view scheme = "Bearer";
    if (value.size() <= scheme.size() || !boost::beast::iequals(value.substr(0, scheme.size()), scheme) ||
        (value[scheme.size()] != ' ' && value[scheme.size()] != '\t')) {
        return false;
    }
    value.remove_prefix(scheme.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    return constantTimeEquals(value, *m_options.token);
}

// Refusals that do not depend on the resource come first, faults next, so that
// an unauthorised client learns nothing from faults and a faulty request
// never reaches the store.
Answer Router::route(const Request& request, FaultInjector* faults) const {
    if (!authorised(request)) {
        Response response = errorFor(request, http::status::unauthorized, "a valid access token is required");
        response.set(http::field::www_authenticate, "Bearer");
        return {std::move(response), {}};
    }
    if (request.body().size() > m_options.maxBodyBytes) {
        return {errorFor(request, http::status::payload_too_large, "request body is too large"), {}};
    }

    const auto target = boost::urls::parse_origin_form(request.target());
    if (!target) {
        return {errorFor(request, http::status::bad_request, "malformed request target"), {}};
    }
    std::vector<std::string> segments;
    for (std::string segment : target->segments()) {
        if (!isValidUtf8(segment)) {
            return {errorFor(request, http::status::bad_request, "path segment is not valid UTF-8"), {}};
        }
        segments.push_back(std::move(segment));
    }

    // Outside the service's protocol, which has no path starting with "_".
    if (segments.size() == 2 && segments[0] == "_emulator" && segments[1] == "shutdown" && m_options.onShutdown) {
        if (request.method() != http::verb::post && request.method() != http::verb::put) {
            return {methodNotAllowed(request, "POST, PUT"), {}};
        }
        m_options.onShutdown();
        Response response =
            jsonResponse(http::status::accepted, json::object{{"status", "stopping"}}, request.version(), false);
        return {std::move(response), {}};
    }

    const bool isV1 =
        segments.size() == 6 && segments[0] == "v1" && segments[1] == "preference" && segments[3] == "user";
    const bool isV2 =
        segments.size() == 5 && segments[0] == "v2" && segments[1] == "preferences" && segments[3] == "user";
    if (!isV1 && !isV2) {
        return {errorFor(request, http::status::not_found, "no such resource"), {}};
    }

    Answer answer;
    if (faults != nullptr) {
        std::optional<FaultInstruction> instruction;
        try {
            instruction = instructionOf(request);
        } catch (const std::invalid_argument& e) {
            return {
                errorFor(request, http::status::bad_request, std::string(FaultInjector::headerName) + ": " + e.what()),
                {}};
        }
        answer.fault = faults->decide(instruction);
        if (answer.fault.outcome == Fault::Outcome::Fail) {
            answer.response = injectedFailure(request, answer.fault);
            return answer;
        }
        if (answer.fault.outcome == Fault::Outcome::Drop) {
            return answer;
        }
    }
    answer.response = serve(request, segments);
    return answer;
}

Response Router::serve(const Request& request, const std::vector<std::string>& segments) const {
    const bool isV2 = segments.size() == 5;
    const std::string& scope = segments[2];
    const std::string& user = segments[4];

    if (isV2) {
        if (request.method() != http::verb::get) {
            return methodNotAllowed(request, "GET");
        }
        const json::value body = listing(m_store.userPreferences(scope, user), m_catalog.declaredFor(scope));
        const bool complete = body.get_object().at("errors").get_array().empty();
        return makeJsonResponse(complete ? http::status::ok : http::status::bad_request, body, request);
    }

    const std::string& key = segments[5];
    switch (request.method()) {
    case http::verb::get:
    case http::verb::put:
    case http::verb::delete_:
        break;
    default:
        return methodNotAllowed(request, "GET, PUT, DELETE");
    }
    if (key.empty()) {
        return errorFor(request, http::status::bad_request, "the preference key must not be empty");
    }

    if (request.method() == http::verb::get) {
        const auto value = m_store.get(scope, user, key);
        if (!value) {
            return errorFor(request, http::status::not_found, "preference not set");
        }
        return makeJsonResponse(http::status::ok, json::object{{"value", *value}}, request);
    }
    if (request.method() == http::verb::delete_) {
        if (!m_store.erase(scope, user, key)) {
            return errorFor(request, http::status::not_found, "preference not set");
        }
        return makeNoContent(request);
    }

    boost::system::error_code parseError;
    const json::value body = json::parse(request.body(), parseError);
    if (parseError) {
        return errorFor(request, http::status::bad_request, "request body is not valid JSON");
    }
    if (!body.is_object()) {
        return errorFor(request, http::status::bad_request, "request body must be a JSON object");
    }
    const json::value* value = body.get_object().if_contains("value");
    if (value == nullptr) {
        return errorFor(request, http::status::bad_request, "request body has no member \"value\"");
    }
    if (!value->is_string()) {
        return errorFor(request, http::status::bad_request, "member \"value\" must be a string");
    }
    m_store.set(scope, user, key, std::string(value->get_string()));
    return makeNoContent(request);
}

} // namespace BrisvaneEmulator
