#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace BrisvaneEmulator {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A finished JSON answer, never cached.
Response makeJsonResponse(boost::beast::http::status status, const boost::json::value& body, unsigned version,
                          bool keepAlive);
// The same for JSON text already written.
Response makeJsonResponse(boost::beast::http::status status, std::string serialized, unsigned version, bool keepAlive);

// A finished error answer: {"error": message} as application/json.
Response makeErrorResponse(boost::beast::http::status status, std::string_view message, unsigned version,
                           bool keepAlive);

// The same, answering a request: its HTTP version, and keep-alive as it asked.
Response jsonAnswer(const Request& request, boost::beast::http::status status, const boost::json::value& body);
Response errorAnswer(const Request& request, boost::beast::http::status status, std::string_view message);
Response noContent(const Request& request);
// 405, with Allow listing the methods that are.
Response methodNotAllowed(const Request& request, std::string_view allow);
// 503 with Retry-After: 1, for an answer refused while a shared budget is
// full: asked again a moment later, it is likely to find room.
Response busyAnswer(const Request& request, std::string_view message);

} // namespace BrisvaneEmulator
