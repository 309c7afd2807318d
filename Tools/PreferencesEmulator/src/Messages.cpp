#include "Messages.h"

#include "Utf8.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace BrisvaneEmulator {
namespace http = boost::beast::http;
namespace json = boost::json;

Response makeJsonResponse(http::status status, const json::value& body, unsigned version, bool keepAlive) {
    Response response{status, version};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keepAlive);
    response.body() = json::serialize(body);
    response.prepare_payload();
    return response;
}

Response makeErrorResponse(http::status status, std::string_view message, unsigned version, bool keepAlive) {
    // A message may quote what the request held, which need not be UTF-8;
    // JSON text must be.
    const TextExcerpt text = excerptAsUtf8(message, message.size());
    return makeJsonResponse(status, json::object{{"error", text.text}}, version, keepAlive);
}

} // namespace BrisvaneEmulator
