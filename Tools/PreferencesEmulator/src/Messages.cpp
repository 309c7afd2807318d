/*
 * Builds the emulator's JSON, error and empty responses. Helpers given a request take the HTTP
 * version and keep-alive from it, and answers with a body all end in the makeJsonResponse that
 * takes finished text, which sets the common headers. Helpers that need one more header add it to
 * the response they get back.
 */
#include "Messages.h"

#include "Utf8.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <utility>

namespace BrisvaneEmulator {
namespace http = boost::beast::http;
namespace json = boost::json;

Response makeJsonResponse(http::status status, std::string serialized, unsigned version, bool keepAlive) {
    Response response{status, version};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keepAlive);
    response.body() = std::move(serialized);
    // Derives the length header from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    return response;
}

Response makeJsonResponse(http::status status, const json::value& body, unsigned version, bool keepAlive) {
    // serialize returns a std::string, so this picks the overload above instead of calling itself.
    return makeJsonResponse(status, json::serialize(body), version, keepAlive);
}

Response makeErrorResponse(http::status status, std::string_view message, unsigned version, bool keepAlive) {
    // A message may quote what the request held, which need not be UTF-8;
    // JSON text must be.
    const TextExcerpt text = excerptAsUtf8(message, message.size());
    return makeJsonResponse(status, json::object{{"error", text.text}}, version, keepAlive);
}

Response jsonAnswer(const Request& request, http::status status, const json::value& body) {
    // keep_alive() weighs the version and the Connection header together: HTTP/1.1 stays open
    // unless the request says close, HTTP/1.0 closes unless it asks for keep-alive.
    return makeJsonResponse(status, body, request.version(), request.keep_alive());
}

Response errorAnswer(const Request& request, http::status status, std::string_view message) {
    return makeErrorResponse(status, message, request.version(), request.keep_alive());
}

Response noContent(const Request& request) {
    // A 204 must not carry a body, so this does not go through makeJsonResponse.
    Response response{http::status::no_content, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

Response busyAnswer(const Request& request, std::string_view message) {
    Response response = errorAnswer(request, http::status::service_unavailable, message);
    // Can be set after the payload was prepared, since it does not change the body's length.
    response.set(http::field::retry_after, "1");
    return response;
}

Response methodNotAllowed(const Request& request, std::string_view allow) {
    Response response = errorAnswer(request, http::status::method_not_allowed,
                                    "method " + std::string(request.method_string()) + " is not allowed here");
    // Sent as given, so the caller writes the whole list, such as "GET, PUT".
    response.set(http::field::allow, allow);
    return response;
}

} // namespace BrisvaneEmulator
