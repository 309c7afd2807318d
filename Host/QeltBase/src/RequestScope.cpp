#include "HeaderFields.h"
#include "ScopeAccess.h"

#include <Qelt/RequestScope.h>
#include <Qelt/TraceContext.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace Qelt {

struct CancellationToken::State {
    std::stop_source source;
};

namespace {

// One scope's settings, linked to the scope it is in.
struct ScopeFrame {
    ScopeFrame* outer = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::stop_token cancellation;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The innermost scope of each thread. Per thread, so no lock: a scope is
// made and ended on its own thread.
thread_local ScopeFrame* innermostScope = nullptr;

// Longer values are no trace context a service reads, and only make every
// request larger.
constexpr std::size_t maxScopeHeaderBytes = std::size_t{8} * 1024;

bool isVisibleAsciiOrSpace(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

} // namespace

struct RequestScope::State : ScopeFrame {};

CancellationToken::CancellationToken(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}

bool CancellationToken::isCancelled() const noexcept {
    return m_state && m_state->source.stop_requested();
}

CancellationSource::CancellationSource() : m_state(std::make_shared<CancellationToken::State>()) {}

CancellationToken CancellationSource::token() const noexcept {
    return CancellationToken(m_state);
}

void CancellationSource::cancel() noexcept {
    m_state->source.request_stop();
}

bool CancellationSource::isCancelled() const noexcept {
    return m_state->source.stop_requested();
}

RequestScope::RequestScope() : m_state(std::make_unique<State>()) {
    m_state->outer = innermostScope;
    innermostScope = m_state.get();
}

RequestScope::~RequestScope() {
    // Normally the innermost; otherwise it is unlinked wherever it is, so
    // that no other scope is left pointing at it.
    for (ScopeFrame** link = &innermostScope; *link != nullptr; link = &(*link)->outer) {
        if (*link == m_state.get()) {
            *link = m_state->outer;
            break;
        }
    }
}

RequestScope& RequestScope::setDeadline(std::chrono::steady_clock::time_point deadline) {
    m_state->deadline = deadline;
    return *this;
}

RequestScope& RequestScope::setTimeout(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    m_state->deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
    return *this;
}

RequestScope& RequestScope::setCancellation(const CancellationToken& token) {
    m_state->cancellation = detail::ScopeAccess::stopTokenOf(token);
    return *this;
}

bool RequestScope::addHeader(std::string_view name, std::string_view value) {
    const char* allowed = detail::allowedScopeHeaderName(name);
    if (allowed == nullptr || value.empty() || value.size() > maxScopeHeaderBytes || !isVisibleAsciiOrSpace(value)) {
        return false;
    }
    if (std::string_view(allowed) == "traceparent" && !isValidTraceparent(value)) {
        return false;
    }
    auto& headers = m_state->headers;
    const auto existing =
        std::find_if(headers.begin(), headers.end(), [allowed](const auto& header) { return header.first == allowed; });
    if (existing != headers.end()) {
        existing->second = std::string(value);
    } else {
        headers.emplace_back(allowed, std::string(value));
    }
    return true;
}

namespace detail {

const char* allowedScopeHeaderName(std::string_view name) noexcept {
    constexpr std::array<const char*, 4> allowed{"traceparent", "tracestate", "baggage", "X-Request-Id"};
    const auto* const found = std::find_if(allowed.begin(), allowed.end(),
                                           [name](const char* listed) { return equalsIgnoringCase(name, listed); });
    return found != allowed.end() ? *found : nullptr;
}

bool ScopeAccess::anyScope() noexcept {
    return innermostScope != nullptr;
}

ScopeSettings ScopeAccess::current() {
    ScopeSettings settings;
    for (const ScopeFrame* scope = innermostScope; scope != nullptr; scope = scope->outer) {
        if (scope->deadline && (!settings.deadline || *scope->deadline < *settings.deadline)) {
            settings.deadline = scope->deadline;
        }
        if (scope->cancellation.stop_possible()) {
            settings.cancellations.push_back(scope->cancellation);
        }
        // Inner scopes come first, so a name already there stays.
        for (const auto& header : scope->headers) {
            if (findHeader(settings.headers, header.first) == settings.headers.end()) {
                settings.headers.push_back(header);
            }
        }
    }
    return settings;
}

std::stop_token ScopeAccess::stopTokenOf(const CancellationToken& token) noexcept {
    return token.m_state ? token.m_state->source.get_token() : std::stop_token();
}

} // namespace detail

} // namespace Qelt
