/// @file
/// The outcome of one HTTP request.
#pragma once

#include <Qelt/QeltBaseExport.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qelt {

namespace detail {
class ResponseAccess;
} // namespace detail

/// The outcome of one HTTP request.
///
/// A transport failure (refused connection, unknown host, timeout, TLS failure,
/// a body over the client's cap, ...) is a response with status 0 whose body is
/// a short readable description of the failure. A default-constructed response
/// has status 0 and an empty body. Only a 2xx status is successful.
///
/// Body and headers never change once a response is made, so copies share them:
/// copying a response, however large its body, copies no text. Any number of
/// threads may read one response, or copies of it, at once.
class QELTBASE_API HTTPResponse {
public:
    /// Header names and values, in the order received.
    using Headers = std::vector<std::pair<std::string, std::string>>;

    /// Status 0, no body, no headers.
    HTTPResponse();
    /// A response with this status, body and headers (a scripted answer, say).
    HTTPResponse(std::int32_t code, std::string data, Headers headers = {});
    /// Shares the source's body and headers.
    HTTPResponse(const HTTPResponse& other);
    /// Takes over the source's body and headers.
    HTTPResponse(HTTPResponse&& other) noexcept;
    /// Shares the other's body and headers.
    HTTPResponse& operator=(const HTTPResponse& other);
    /// Takes over the other's body and headers.
    HTTPResponse& operator=(HTTPResponse&& other) noexcept;
    ~HTTPResponse();

    /// A transport failure with a readable description.
    static HTTPResponse transportFailure(std::string description);

    /// The HTTP status; 0 for a transport failure.
    std::int32_t getCode() const { return m_code; }
    /// The body, or a transport failure's description.
    const std::string& getData() const;
    /// Whether the status is 2xx.
    bool isSuccessful() const { return m_code >= 200 && m_code <= 299; }

    /// The response's headers, in the order received (names as sent). Headers
    /// received from the network are parsed on the first call.
    const Headers& getHeaders() const;
    /// The first header of that name, compared without regard to case.
    std::optional<std::string> getHeader(const std::string& name) const;

    /// How long the transfer took, when the request asked for timings.
    std::optional<std::chrono::microseconds> getElapsed() const { return m_elapsed; }
    /// Sets how long the transfer took (an HTTP client does, when asked to).
    void setElapsed(std::chrono::microseconds elapsed) { m_elapsed = elapsed; }

private:
    friend class detail::ResponseAccess;
    struct Content;

    HTTPResponse(std::int32_t code, std::shared_ptr<const Content> content);

    std::int32_t m_code = 0;
    // Null for a response without body and headers.
    std::shared_ptr<const Content> m_content;
    std::optional<std::chrono::microseconds> m_elapsed;
};

} // namespace Qelt
