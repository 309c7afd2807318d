#pragma once

#include <Qelt/HTTPRequest.h>
#include <Qelt/RequestScope.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

namespace Qelt::detail {

// What the scopes of the calling thread add to its requests, gathered from
// the innermost scope out.
struct ScopeSettings {
    // The earliest of the scopes' deadlines.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::vector<std::stop_token> cancellations;
    // Checked when added; an inner scope's header replaces an outer one's of
    // the same name. Names as the allow-list spells them.
    HTTPRequest::Headers headers;
};

// What the client reads of the scopes and cancellation tokens beyond their
// public interface.
class ScopeAccess {
public:
    // Whether any scope lives on the calling thread: without one, a request
    // reads nothing more.
    static bool anyScope() noexcept;
    static ScopeSettings current();
    // Never stops for a token that no source cancels.
    static std::stop_token stopTokenOf(const CancellationToken& token) noexcept;
};

// The name as the allow-list of scope headers spells it; null for a name
// not on it.
const char* allowedScopeHeaderName(std::string_view name) noexcept;

} // namespace Qelt::detail
