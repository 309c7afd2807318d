#include "SharedSettings.h"

#include <Qelt/RequestRecord.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace Qelt {

using std::chrono::microseconds;

struct RequestRecord::Fields {
    std::string name;
    HTTPRequest::Method method = HTTPRequest::Method::Get;
    std::int32_t status = 0;
    RequestFailure failure = RequestFailure::None;
    int attempts = 0;
    bool retryRefused = false;
    microseconds connectTime{0};
    microseconds connectionWait{0};
    std::string requestId;
    microseconds totalTime{0};
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
};

const std::string& RequestRecord::name() const {
    return detail::readSettings(m_fields).name;
}
RequestRecord& RequestRecord::setName(std::string name) {
    return detail::setSetting(*this, m_fields, &Fields::name, std::move(name));
}

HTTPRequest::Method RequestRecord::method() const {
    return detail::readSettings(m_fields).method;
}
RequestRecord& RequestRecord::setMethod(HTTPRequest::Method method) {
    return detail::setSetting(*this, m_fields, &Fields::method, method);
}

std::int32_t RequestRecord::status() const {
    return detail::readSettings(m_fields).status;
}
RequestRecord& RequestRecord::setStatus(std::int32_t status) {
    return detail::setSetting(*this, m_fields, &Fields::status, status);
}

RequestFailure RequestRecord::failure() const {
    return detail::readSettings(m_fields).failure;
}
RequestRecord& RequestRecord::setFailure(RequestFailure failure) {
    return detail::setSetting(*this, m_fields, &Fields::failure, failure);
}

int RequestRecord::attempts() const {
    return detail::readSettings(m_fields).attempts;
}
RequestRecord& RequestRecord::setAttempts(int attempts) {
    return detail::setSetting(*this, m_fields, &Fields::attempts, attempts);
}

bool RequestRecord::retryRefused() const {
    return detail::readSettings(m_fields).retryRefused;
}
RequestRecord& RequestRecord::setRetryRefused(bool refused) {
    return detail::setSetting(*this, m_fields, &Fields::retryRefused, refused);
}

microseconds RequestRecord::connectTime() const {
    return detail::readSettings(m_fields).connectTime;
}
RequestRecord& RequestRecord::setConnectTime(microseconds time) {
    return detail::setSetting(*this, m_fields, &Fields::connectTime, time);
}

microseconds RequestRecord::connectionWait() const {
    return detail::readSettings(m_fields).connectionWait;
}
RequestRecord& RequestRecord::setConnectionWait(microseconds time) {
    return detail::setSetting(*this, m_fields, &Fields::connectionWait, time);
}

const std::string& RequestRecord::requestId() const {
    return detail::readSettings(m_fields).requestId;
}
RequestRecord& RequestRecord::setRequestId(std::string id) {
    return detail::setSetting(*this, m_fields, &Fields::requestId, std::move(id));
}

microseconds RequestRecord::totalTime() const {
    return detail::readSettings(m_fields).totalTime;
}
RequestRecord& RequestRecord::setTotalTime(microseconds time) {
    return detail::setSetting(*this, m_fields, &Fields::totalTime, time);
}

std::uint64_t RequestRecord::bytesSent() const {
    return detail::readSettings(m_fields).bytesSent;
}
RequestRecord& RequestRecord::setBytesSent(std::uint64_t bytes) {
    return detail::setSetting(*this, m_fields, &Fields::bytesSent, bytes);
}

std::uint64_t RequestRecord::bytesReceived() const {
    return detail::readSettings(m_fields).bytesReceived;
}
RequestRecord& RequestRecord::setBytesReceived(std::uint64_t bytes) {
    return detail::setSetting(*this, m_fields, &Fields::bytesReceived, bytes);
}

} // namespace Qelt
