#include "BodyBuffers.h"
#include "HeaderFields.h"
#include "ResponseAccess.h"

#include <Qelt/HTTPResponse.h>

#include <mutex>
#include <string_view>

namespace Qelt {

namespace {

using detail::trim;

void addHeaderLine(HTTPResponse::Headers& headers, std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: only the headers of the final response count.
        headers.clear();
        return;
    }
    // Must come before front() below, which needs a non-empty line; it also drops the lone CR of a
    // blank line.
    if (trim(line).empty()) {
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        // An obsolete folded continuation of the previous header.
        auto& value = headers.back().second;
        value.append(" ").append(trim(line));
        return;
    }
    // Only the first colon splits: "Host: a:80" gives the name "Host" and the value "a:80".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

void addHeaderSection(HTTPResponse::Headers& headers, std::string_view section) {
    while (!section.empty()) {
        const auto end = section.find('\n');
        const std::string_view line = section.substr(0, end);
        addHeaderLine(headers, line);
        // Without a final newline the last line is the whole rest; npos + 1 would wrap to 0 and
        // the loop would never end.
        section.remove_prefix(end == std::string_view::npos ? section.size() : end + 1);
    }
}

const std::string& noText() {
    static const std::string empty;
    return empty;
}

} // namespace

struct HTTPResponse::Content {
    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    Content(Content&&) = delete;
    Content& operator=(Content&&) = delete;
    ~Content() {
        if (keepBodyUpTo != 0) {
            detail::BodyBuffers::keep(std::move(body), keepBodyUpTo);
        }
    }

    std::string body;
    // The most a body's buffer may hold to be kept for the next one; 0 for none.
    std::size_t keepBodyUpTo = 0;
    // The header section as it arrived; parsed into headers on first use.
    std::string headerSection;
    // Mutable, like the list it guards, because responses hold their content as const.
    mutable std::once_flag parsed;
    mutable Headers headers;
};

HTTPResponse::HTTPResponse() = default;

HTTPResponse::HTTPResponse(std::int32_t code, std::string data, Headers headers) : m_code(code) {
    // The headers come ready parsed and headerSection stays empty, so the later parse in
    // getHeaders adds nothing to them.
    if (!data.empty() || !headers.empty()) {
        auto content = std::make_shared<Content>();
        content->body = std::move(data);
        content->headers = std::move(headers);
        m_content = std::move(content);
    }
}

HTTPResponse::HTTPResponse(std::int32_t code, std::shared_ptr<const Content> content)
    : m_code(code), m_content(std::move(content)) {}

HTTPResponse::HTTPResponse(const HTTPResponse& other) = default;
HTTPResponse::HTTPResponse(HTTPResponse&& other) noexcept = default;
HTTPResponse& HTTPResponse::operator=(const HTTPResponse& other) = default;
HTTPResponse& HTTPResponse::operator=(HTTPResponse&& other) noexcept = default;
HTTPResponse::~HTTPResponse() = default;

HTTPResponse HTTPResponse::transportFailure(std::string description) {
    return {0, std::move(description)};
}

const std::string& HTTPResponse::getData() const {
    return m_content ? m_content->body : noText();
}

const HTTPResponse::Headers& HTTPResponse::getHeaders() const {
    static const Headers none;
    if (!m_content) {
        return none;
    }
    const Content& content = *m_content;
    // Threads asking at once wait here for the one parse. The list does not change afterwards, so
    // the returned reference can be read without a lock while some response still holds the
    // content.
    std::call_once(content.parsed, [&content] { addHeaderSection(content.headers, content.headerSection); });
    return content.headers;
}

std::optional<std::string> HTTPResponse::getHeader(const std::string& name) const {
    const Headers& headers = getHeaders();
    const auto found = detail::findHeader(headers, name);
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

namespace detail {

HTTPResponse ResponseAccess::fromNetwork(std::int32_t code, std::string body, std::string headerSection,
                                         std::size_t keepBodyUpTo) {
    if (body.empty() && headerSection.empty()) {
        return {code, std::string()};
    }
    auto content = std::make_shared<HTTPResponse::Content>();
    content->body = std::move(body);
    content->keepBodyUpTo = keepBodyUpTo;
    content->headerSection = std::move(headerSection);
    return {code, std::shared_ptr<const HTTPResponse::Content>(std::move(content))};
}

} // namespace detail

} // namespace Qelt
