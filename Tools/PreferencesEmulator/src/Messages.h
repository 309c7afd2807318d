#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace BrisvaneEmulator {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A finished JSON answer, never cached.
Response makeJsonResponse(boost::beast::http::status status, const boost::json::value& body, unsigned version,
                          bool keepAlive);

// A finished error answer: {"error": message} as application/json.
Response makeErrorResponse(boost::beast::http::status status, std::string_view message, unsigned version,
                           bool keepAlive);

} // namespace BrisvaneEmulator
