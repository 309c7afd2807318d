/// @file
/// One HTTP request of the host's HTTP classes.
#pragma once

#include <Qelt/HTTPResponse.h>
#include <Qelt/NWReqInfo.h>
#include <Qelt/QeltBaseExport.h>

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qelt {

/// One HTTP request: what to send, and the callback that receives the outcome.
/// It keeps everything that was set and shows it through read accessors. A copy
/// is independent of its source; the body, which never changes in place, is
/// shared between them, so copying a request does not copy its body.
class QELTBASE_API HTTPRequest {
public:
    /// The request's method.
    enum class Method : std::int32_t {
        Get = 0,    ///< GET
        Post = 1,   ///< POST
        Put = 2,    ///< PUT
        Delete = 3, ///< DELETE
    };

    /// Which credentials go with the request.
    enum class AuthType : std::int32_t {
        /// Send no credentials.
        None = 0,
        /// Send the credentials configured on the HTTP client, if any.
        HostCredentials = 1,
    };

    /// How HTTPClient::whenAllRequests runs a batch.
    enum class ExecutionType : std::int32_t {
        Sequential = 0, ///< One after another.
        Parallel = 1,   ///< At once, where the client can (Qelt::HTTPClient runs them one after another).
    };

    /// Header names and values, in the order they are sent.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    /// Receives the request's outcome, once.
    using Callback = std::function<void(const HTTPResponse&)>;

    /// An empty GET request; callSite (BOOST_CURRENT_LOCATION) names where it
    /// was made, for tracing.
    explicit HTTPRequest(const boost::source_location& callSite);
    /// An independent copy that shares the body.
    HTTPRequest(const HTTPRequest& other);
    /// Takes over the source's contents.
    HTTPRequest(HTTPRequest&& other) noexcept;
    /// Becomes an independent copy that shares the body.
    HTTPRequest& operator=(const HTTPRequest& other);
    /// Takes over the other's contents.
    HTTPRequest& operator=(HTTPRequest&& other) noexcept;
    ~HTTPRequest();

    /// Sets the method (GET by default).
    void setMethod(Method method);
    /// Sets the absolute URL to send the request to.
    void setURL(const std::string& url);
    /// Sets the absolute URL to send the request to.
    void setURL(std::string&& url);
    /// Adds one header; headers are sent in the order they were added.
    void setHeader(const std::string& name, const std::string& value);
    /// The body (a copy of the text).
    void setData(const std::string& data);
    /// Names the request for tracing, under an optional parent request. With
    /// recordTimings the response reports how long the transfer took.
    void reqInfo(std::shared_ptr<const NWReqInfo> parent, const std::string& name, bool recordTimings);
    /// Sets which credentials go with the request (none by default).
    void setAuthType(AuthType type);
    /// Sets the callback that receives the outcome.
    void setCallback(Callback callback);

    /// Total timeout of this request in milliseconds; 0 uses the client's default.
    std::uint32_t timeoutMs = 0;

    Method getMethod() const { return m_method; }           ///< The method.
    const std::string& getURL() const { return m_url; }     ///< The URL.
    const Headers& getHeaders() const { return m_headers; } ///< The headers, in order.
    const std::string& getData() const;                     ///< The body; empty for none.
    AuthType getAuthType() const { return m_authType; }     ///< Which credentials go with it.
    /// The request's own name; empty until reqInfo() is called.
    const std::string& getName() const;
    /// The request's trace info; null until reqInfo() is called.
    const std::shared_ptr<const NWReqInfo>& getInfo() const { return m_info; }
    /// Whether the response is to report how long the transfer took.
    bool recordsTimings() const { return m_recordTimings; }
    /// Where the request was made.
    const boost::source_location& getCallSite() const { return m_callSite; }
    /// Whether a callback is set.
    bool hasCallback() const { return static_cast<bool>(m_callback); }

    /// Hands the response to the callback, when one is set.
    void deliver(const HTTPResponse& response) const;

private:
    boost::source_location m_callSite;
    Method m_method = Method::Get;
    std::string m_url;
    Headers m_headers;
    // Null for an empty body.
    std::shared_ptr<const std::string> m_data;
    std::shared_ptr<const NWReqInfo> m_info;
    bool m_recordTimings = false;
    AuthType m_authType = AuthType::None;
    Callback m_callback;
};

} // namespace Qelt
