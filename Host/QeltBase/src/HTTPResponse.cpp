#include <Qelt/HTTPResponse.h>

#include <algorithm>
#include <cctype>

namespace Qelt {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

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
    const auto found = std::find_if(m_headers.begin(), m_headers.end(),
                                    [&name](const auto& header) { return equalsIgnoringCase(header.first, name); });
    if (found == m_headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace Qelt
