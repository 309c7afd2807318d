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

// One HTTP request: what to send, and the callback that receives the outcome.
// It keeps everything that was set and shows it through read accessors. A copy
// is independent of its source; the body, which never changes in place, is
// shared between them, so copying a request does not copy its body.
class QELTBASE_API HTTPRequest {
public:
    enum class Method : std::int32_t {
        Get = 0,
        Post = 1,
        Put = 2,
        Delete = 3,
    };

    enum class AuthType : std::int32_t {
        // Send no credentials.
        None = 0,
        // Send the credentials configured on the HTTP client, if any.
        HostCredentials = 1,
    };

    // How HTTPClient::whenAllRequests runs a batch.
    enum class ExecutionType : std::int32_t {
        Sequential = 0,
        Parallel = 1,
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;
    using Callback = std::function<void(const HTTPResponse&)>;

    explicit HTTPRequest(const boost::source_location& callSite);
    HTTPRequest(const HTTPRequest& other);
    HTTPRequest(HTTPRequest&& other) noexcept;
    HTTPRequest& operator=(const HTTPRequest& other);
    HTTPRequest& operator=(HTTPRequest&& other) noexcept;
    ~HTTPRequest();

    void setMethod(Method method);
    void setURL(const std::string& url);
    void setURL(std::string&& url);
    // Adds one header; headers are sent in the order they were added.
    void setHeader(const std::string& name, const std::string& value);
    // The body (a copy of the text).
    void setData(const std::string& data);
    // Names the request for tracing, under an optional parent request. With
    // recordTimings the response reports how long the transfer took.
    void reqInfo(std::shared_ptr<const NWReqInfo> parent, const std::string& name, bool recordTimings);
    void setAuthType(AuthType type);
    void setCallback(Callback callback);

    // Total timeout of this request in milliseconds; 0 uses the client's default.
    std::uint32_t timeoutMs = 0;

    Method getMethod() const { return m_method; }
    const std::string& getURL() const { return m_url; }
    const Headers& getHeaders() const { return m_headers; }
    const std::string& getData() const;
    AuthType getAuthType() const { return m_authType; }
    // The request's own name, and its trace info (null until reqInfo is called).
    const std::string& getName() const;
    const std::shared_ptr<const NWReqInfo>& getInfo() const { return m_info; }
    bool recordsTimings() const { return m_recordTimings; }
    const boost::source_location& getCallSite() const { return m_callSite; }
    bool hasCallback() const { return static_cast<bool>(m_callback); }

    // Hands the response to the callback, when one is set.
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
