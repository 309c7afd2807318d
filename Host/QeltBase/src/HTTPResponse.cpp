#include "HeaderFields.h"

#include <Qelt/HTTPResponse.h>

namespace Qelt {

HTTPResponse::HTTPResponse() = default;

HTTPResponse::HTTPResponse(std::int32_t code, std::string data, Headers headers)
    : m_code(code), m_data(std::move(data)), m_headers(std::move(headers)) {}

HTTPResponse::HTTPResponse(const HTTPResponse& other) = default;
HTTPResponse::HTTPResponse(HTTPResponse&& other) noexcept = default;
HTTPResponse& HTTPResponse::operator=(const HTTPResponse& other) = default;
HTTPResponse& HTTPResponse::operator=(HTTPResponse&& other) noexcept = default;
HTTPResponse::~HTTPResponse() = default;

HTTPResponse HTTPResponse::transportFailure(std::string description) {
    return {0, std::move(description)};
}

std::optional<std::string> HTTPResponse::getHeader(const std::string& name) const {
    const auto found = detail::findHeader(m_headers, name);
    if (found == m_headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace Qelt
