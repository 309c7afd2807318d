/// @file
/// What applies to the requests one thread makes while a scope lives: a
/// deadline, a cancellation and trace headers.
#pragma once

#include <Qelt/QeltBaseExport.h>

#include <chrono>
#include <memory>
#include <string_view>

namespace Qelt {

namespace detail {
class ScopeAccess;
} // namespace detail

/// Tells requests that their caller no longer wants them; see
/// CancellationSource. Copies share the source's state; a default-made token
/// is never cancelled.
class QELTBASE_API CancellationToken {
public:
    /// A token that no source cancels.
    CancellationToken() noexcept = default;

    /// Whether the token's source has been cancelled.
    bool isCancelled() const noexcept;

private:
    friend class CancellationSource;
    friend class detail::ScopeAccess;
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) noexcept;

    std::shared_ptr<State> m_state;
};

/// Cancels the requests that run under its tokens (RequestScope::setCancellation):
/// one waiting for a connection, one between attempts, and one in flight,
/// which is aborted promptly. Each ends with status 0 and
/// RequestFailure::Cancelled and is never made again. cancel() may be called
/// from any thread, any number of times; once cancelled, a source stays so.
/// Copies share one state.
class QELTBASE_API CancellationSource {
public:
    /// A source not yet cancelled.
    CancellationSource();

    /// A token that this source cancels.
    CancellationToken token() const noexcept;
    /// Cancels every request under this source's tokens, from any thread.
    void cancel() noexcept;
    /// Whether cancel() has been called.
    bool isCancelled() const noexcept;

private:
    std::shared_ptr<CancellationToken::State> m_state;
};

/// Settings for every request that the calling thread makes on any HTTPClient
/// while the scope lives, so that an application sets them around a call of
/// the client library, whose operations run wholly on the calling thread:
/// @code
/// // Serving an incoming request that has 200 ms left:
/// Qelt::RequestScope scope;
/// scope.setTimeout(std::chrono::milliseconds(200)).setCancellation(shutdown.token());
/// scope.addHeader("traceparent", Qelt::childTraceparent(incomingTraceparent));
/// const Brisvane::Error error = preferences.getPreference("theme", value);
/// @endcode
///
/// Scopes nest: an inner one narrows the deadline (the earliest of all
/// applies), adds its cancellation to the outer ones', and adds its headers,
/// replacing an outer scope's header of the same name. A scope must be made
/// and ended on one thread, innermost first, as automatic variables are; it
/// can be neither copied nor moved.
class QELTBASE_API RequestScope {
public:
    /// A scope that changes nothing until one of its settings is set; it
    /// applies to the calling thread at once.
    RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
    RequestScope(RequestScope&&) = delete;
    RequestScope& operator=(RequestScope&&) = delete;
    ~RequestScope();

    /// Requests end by this time, whatever the client's own timeouts: each
    /// request's limit is the earlier of the two. A request made after the
    /// deadline fails at once with status 0 and RequestFailure::Timeout,
    /// sending nothing, and no attempt is made again past it.
    RequestScope& setDeadline(std::chrono::steady_clock::time_point deadline);
    /// Sets the deadline to this long from now.
    RequestScope& setTimeout(std::chrono::milliseconds timeout);
    /// Requests stop when the token's source is cancelled.
    RequestScope& setCancellation(const CancellationToken& token);

    /// Sends the header with every request, unless the request sets one of
    /// that name itself. Only the trace headers `traceparent`, `tracestate`,
    /// `baggage` and `X-Request-Id` are taken (their names without regard to
    /// case); their values must be visible ASCII or spaces, at most 8 KiB,
    /// and a `traceparent` must be a W3C one (isValidTraceparent()). They go
    /// to the server, never to a proxy's CONNECT. Returns false, adding
    /// nothing, for any other name or value, so that a malformed value from
    /// an incoming request is dropped rather than sent.
    bool addHeader(std::string_view name, std::string_view value);

private:
    friend class detail::ScopeAccess;
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Qelt
