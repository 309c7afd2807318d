#include "RequestLog.h"

#include "HeaderFields.h"

#include <Qelt/AppLogMgr.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace Qelt::detail {

namespace {

const char* failureText(RequestFailure failure) {
    switch (failure) {
    case RequestFailure::None:
        return "none";
    case RequestFailure::Timeout:
        return "timeout";
    case RequestFailure::Connect:
        return "connect";
    case RequestFailure::Cancelled:
        return "cancelled";
    default:
        return "other";
    }
}

// Scheme, host, port and path: never user information, which may be a
// password, nor a fragment; a query is only marked, as it may hold a secret
// of the caller's.
std::string loggableUrl(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return "(not a URL)";
    }
    const boost::urls::url_view& view = *parsed;
    std::string text(view.scheme());
    text += ':';
    if (view.has_authority()) {
        text.append("//").append(view.encoded_host_and_port());
    }
    text += view.encoded_path();
    if (view.has_query()) {
        text += "?REDACTED";
    }
    return text;
}

void appendMillis(std::string& text, std::chrono::microseconds duration) {
    const auto micros = std::max<std::int64_t>(duration.count(), 0);
    const std::string fraction = std::to_string(1000 + micros % 1000);
    text.append(std::to_string(micros / 1000)).append(".").append(fraction, 1, 3);
}

} // namespace

RequestLogging requestLoggingOf(const HTTPClientOptions& options) {
    if (options.requestLogging()) {
        const RequestLogging chosen = *options.requestLogging();
        if (chosen != RequestLogging::Off && chosen != RequestLogging::Requests && chosen != RequestLogging::Headers) {
            throw std::invalid_argument("HTTPClientOptions::requestLogging must be Off, Requests or Headers");
        }
        return chosen;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, as the client is built; nothing here sets it
    const char* variable = std::getenv("QELT_HTTP_LOG");
    if (variable == nullptr) {
        return RequestLogging::Off;
    }
    const std::string value = asciiLowerCase(trim(variable));
    if (value.empty() || value == "off") {
        return RequestLogging::Off;
    }
    if (value == "requests") {
        return RequestLogging::Requests;
    }
    if (value == "headers") {
        return RequestLogging::Headers;
    }
    // The value is not repeated: whatever an environment holds stays out of the log.
    AppLogMgr::get().appLog(AppLogInforTypes::Warning,
                            "QELT_HTTP_LOG is set to something other than off, requests or headers: request logging "
                            "stays off");
    return RequestLogging::Off;
}

LoggedHeaders::LoggedHeaders(std::vector<std::string> added) : m_added(std::move(added)) {
    for (std::size_t i = 0; i < m_added.size(); ++i) {
        if (!isValidHeaderName(m_added[i])) {
            throw std::invalid_argument("HTTPClientOptions::logAllowedHeaders entry " + std::to_string(i + 1) +
                                        " is not a header name");
        }
    }
}

bool LoggedHeaders::readable(std::string_view name) const {
    const auto named = [name](std::string_view listed) { return equalsIgnoringCase(name, listed); };
    // Credentials and cookies stay redacted, whatever the application adds.
    constexpr std::array<std::string_view, 4> secret{"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
    // The trace headers identify a request, never a user; baggage may
    // carry anything, so it is not among them.
    constexpr std::array<std::string_view, 14> harmless{
        "Accept",         "Accept-Encoding", "Cache-Control", "Connection",   "Content-Encoding",
        "Content-Length", "Content-Type",    "Date",          "Retry-After",  "Transfer-Encoding",
        "User-Agent",     "traceparent",     "tracestate",    "X-Request-Id",
    };
    if (std::any_of(secret.begin(), secret.end(), named)) {
        return false;
    }
    return std::any_of(harmless.begin(), harmless.end(), named) || std::any_of(m_added.begin(), m_added.end(), named);
}

void LoggedHeaders::append(std::string& text, std::string_view name, std::string_view value) const {
    if (text.back() != '[') {
        text += "; ";
    }
    text.append(name).append(": ").append(readable(name) ? value : std::string_view("REDACTED"));
}

std::string logEntry(const HTTPRequest& request, const HTTPResponse& response, const RequestRecord& record,
                     const RequestReport& report, const LoggedHeaders* headers) {
    std::string text = "HTTP request name=";
    text.append(record.name().empty() ? std::string_view("-") : std::string_view(record.name()));
    const char* method = methodName(record.method());
    text.append(" method=").append(method != nullptr ? method : "UNKNOWN");
    text.append(" url=").append(loggableUrl(request.getURL()));
    text.append(" status=").append(std::to_string(record.status()));
    if (record.status() == 0) {
        // A transport failure's words, which never hold credentials; no
        // answer's body is ever written.
        text.append(" failure=").append(failureText(record.failure()));
        text.append(" error=\"").append(response.getData()).append("\"");
    }
    text.append(" attempts=").append(std::to_string(record.attempts()));
    if (record.retryRefused()) {
        text.append(" retry_refused=budget");
    }
    text.append(" connect_ms=");
    appendMillis(text, record.connectTime());
    text.append(" wait_ms=");
    appendMillis(text, record.connectionWait());
    text.append(" time_ms=");
    appendMillis(text, record.totalTime());
    text.append(" sent=").append(std::to_string(record.bytesSent()));
    text.append(" received=").append(std::to_string(record.bytesReceived()));
    if (!record.requestId().empty()) {
        text.append(" request_id=").append(record.requestId());
    }
    if (headers != nullptr) {
        text.append(" request_headers=").append(report.requestHeaders.empty() ? "[]" : report.requestHeaders);
        std::string answer = "[";
        if (record.status() != 0) {
            for (const auto& [name, value] : response.getHeaders()) {
                headers->append(answer, name, value);
            }
        }
        text.append(" response_headers=").append(answer).append("]");
    }
    return text;
}

} // namespace Qelt::detail
