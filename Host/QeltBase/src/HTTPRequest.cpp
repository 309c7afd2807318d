#include "BodyBuffers.h"

#include <Qelt/HTTPRequest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace Qelt {

namespace {

using detail::BodyBuffers;

// A copy of a large body, in this thread's kept buffer when it has one; the
// body goes back to the buffer of whichever thread lets go of it last.
std::shared_ptr<const std::string> keptCopyOf(const std::string& data) {
    auto buffer = std::make_unique<std::string>(BodyBuffers::take(data.size()));
    buffer->assign(data);
    return {buffer.release(), [](std::string* released) {
                const std::unique_ptr<std::string> owned(released);
                BodyBuffers::keep(std::move(*owned), BodyBuffers::kMostKeptRequestBytes);
            }};
}

} // namespace

HTTPRequest::HTTPRequest(const boost::source_location& callSite) : m_callSite(callSite) {}

HTTPRequest::HTTPRequest(const HTTPRequest& other) = default;
HTTPRequest::HTTPRequest(HTTPRequest&& other) noexcept = default;
HTTPRequest& HTTPRequest::operator=(const HTTPRequest& other) = default;
HTTPRequest& HTTPRequest::operator=(HTTPRequest&& other) noexcept = default;
HTTPRequest::~HTTPRequest() = default;

void HTTPRequest::setMethod(Method method) {
    m_method = method;
}

void HTTPRequest::setURL(const std::string& url) {
    m_url = url;
}

void HTTPRequest::setURL(std::string&& url) {
    m_url = std::move(url);
}

void HTTPRequest::setHeader(const std::string& name, const std::string& value) {
    // Room for the few headers a request has, so that adding them one by one
    // does not move the list at each.
    if (m_headers.capacity() == 0) {
        m_headers.reserve(4);
    }
    m_headers.emplace_back(name, value);
}

void HTTPRequest::setData(const std::string& data) {
    if (data.empty()) {
        m_data = nullptr;
    } else if (data.size() < BodyBuffers::kFewestKeptBytes || !BodyBuffers::kKeepsBuffers) {
        m_data = std::make_shared<const std::string>(data);
    } else {
        m_data = keptCopyOf(data);
    }
}

const std::string& HTTPRequest::getData() const {
    static const std::string noData;
    return m_data ? *m_data : noData;
}

void HTTPRequest::reqInfo(std::shared_ptr<const NWReqInfo> parent, const std::string& name, bool recordTimings) {
    m_info = std::make_shared<NWReqInfo>(std::move(parent), name);
    m_recordTimings = recordTimings;
}

void HTTPRequest::setAuthType(AuthType type) {
    m_authType = type;
}

void HTTPRequest::setCallback(Callback callback) {
    m_callback = std::move(callback);
}

const std::string& HTTPRequest::getName() const {
    static const std::string noName;
    return m_info ? m_info->name() : noName;
}

void HTTPRequest::deliver(const HTTPResponse& response) const {
    if (m_callback) {
        m_callback(response);
    }
}

} // namespace Qelt
