#pragma once

#include "Transport.h"

#include <Qelt/HTTPClientOptions.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>
#include <Qelt/RequestRecord.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace Qelt::detail {

// The request logging the client works with: the option when set, otherwise
// the environment's QELT_HTTP_LOG, read once as the client is built. Throws
// std::invalid_argument for an option that is none of the three.
RequestLogging requestLoggingOf(const HTTPClientOptions& options);

// Which header values the request log writes as they are: a few that say
// nothing about who sends them or what they may do, and those the
// application adds; never credentials or cookies, whatever it adds.
class LoggedHeaders {
public:
    // Throws std::invalid_argument, naming the entry's position, for one
    // that is no header name.
    explicit LoggedHeaders(std::vector<std::string> added);

    bool readable(std::string_view name) const;

    // Appends "Name: value" to a "[...; ...]" list being written, the value
    // REDACTED unless it is readable.
    void append(std::string& text, std::string_view name, std::string_view value) const;

private:
    std::vector<std::string> m_added;
};

// What the client gathers about one request while it logs requests or
// reports them.
struct RequestReport {
    std::chrono::steady_clock::time_point started;
    int attempts = 0;
    RequestFailure failure = RequestFailure::None;
    TransferStats stats;
    // The X-Request-Id sent, if any.
    std::string requestId;
    bool retryRefused = false;
    // "[Name: value; ...]" of what was sent, at RequestLogging::Headers only.
    std::string requestHeaders;
};

// The request log's line for one request. With headers (at
// RequestLogging::Headers), the headers sent and received are written too.
std::string logEntry(const HTTPRequest& request, const HTTPResponse& response, const RequestRecord& record,
                     const RequestReport& report, const LoggedHeaders* headers);

} // namespace Qelt::detail
