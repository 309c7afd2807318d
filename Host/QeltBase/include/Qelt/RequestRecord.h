/// @file
/// What an HTTPClient reports about each request that has ended.
#pragma once

#include <Qelt/HTTPRequest.h>
#include <Qelt/QeltBaseExport.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Qelt {

/// How a request ended, as far as the transports tell. Later releases may add
/// kinds: code that switches over it keeps a default branch.
enum class RequestFailure : std::int32_t {
    /// An answer with a status arrived (whatever the status).
    None = 0,
    /// The connect timeout or the total timeout ran out.
    Timeout = 1,
    /// The host's name was not resolved, or no connection could be made
    /// (refused, unreachable).
    Connect = 2,
    /// Anything else with status 0: refused before sending, TLS, a connection
    /// closed or reset, an answer that is not HTTP or over the size cap.
    Other = 3,
    /// Cancelled through a CancellationSource or HTTPClient::cancelAll(),
    /// before it was sent or in flight; never made again.
    Cancelled = 4,
};

/// What HTTPClientOptions::onRequestFinished() receives about one request. It
/// holds no URL, nor its host: paths hold user identifiers.
///
/// Both transports fill every field. libcurl counts the bytes and connect
/// time itself; over WinHTTP the bytes sent are the request line and headers
/// as WinHTTP reports them (0 for those where it does not) plus the body, the
/// bytes received the raw answer headers plus the body read, and the connect
/// time runs from the transfer's start to the request going out on a
/// connection that WinHTTP reported new.
///
/// A record is a value: it may be kept after the observer returns, and
/// copies share their fields until one of them is changed. The setters,
/// which chain, are there for an application's tests of its own observer:
/// @code
/// observe(Qelt::RequestRecord().setName("BrisvaneUserPreferencesSDK.getPreference").setStatus(404));
/// @endcode
/// The fields live behind one pointer, so that later releases add fields
/// without changing the size or layout of the class.
class QELTBASE_API RequestRecord {
public:
    /// Every field at its default: no name, GET, status 0, no failure, no
    /// attempt, no time, no bytes and no request ID.
    RequestRecord() noexcept = default;

    /// The request's name (HTTPRequest::reqInfo); empty for none.
    const std::string& name() const;
    /// Sets name().
    RequestRecord& setName(std::string name);

    /// The request's method.
    HTTPRequest::Method method() const;
    /// Sets method().
    RequestRecord& setMethod(HTTPRequest::Method method);

    /// The last attempt's status; 0 for a transport failure.
    std::int32_t status() const;
    /// Sets status().
    RequestRecord& setStatus(std::int32_t status);

    /// What kind of failure a status of 0 was; None when an answer came.
    RequestFailure failure() const;
    /// Sets failure().
    RequestRecord& setFailure(RequestFailure failure);

    /// Transfers made; 0 for a request refused before anything was sent.
    int attempts() const;
    /// Sets attempts().
    RequestRecord& setAttempts(int attempts);

    /// Whether a retry that the policy allowed was not made because the
    /// client's retry budget had no tokens left (RetryPolicy::budgetTokens()).
    bool retryRefused() const;
    /// Sets retryRefused().
    RequestRecord& setRetryRefused(bool refused);

    /// Time spent setting up new connections (name lookup, TCP and TLS), over
    /// all attempts; 0 when each attempt reused an open connection.
    std::chrono::microseconds connectTime() const;
    /// Sets connectTime().
    RequestRecord& setConnectTime(std::chrono::microseconds time);

    /// Time spent waiting for one of the client's connections to come free
    /// (HTTPClientOptions::maxConnections()), over all attempts.
    std::chrono::microseconds connectionWait() const;
    /// Sets connectionWait().
    RequestRecord& setConnectionWait(std::chrono::microseconds time);

    /// The `X-Request-Id` sent, from the request, a RequestScope or
    /// HTTPClientOptions::sendRequestId(); empty when none was.
    const std::string& requestId() const;
    /// Sets requestId().
    RequestRecord& setRequestId(std::string id);

    /// From the call to the end of the last attempt, waits between attempts
    /// included.
    std::chrono::microseconds totalTime() const;
    /// Sets totalTime().
    RequestRecord& setTotalTime(std::chrono::microseconds time);

    /// Header and body bytes sent over all attempts, as the transport counts
    /// them (without TLS and chunk framing).
    std::uint64_t bytesSent() const;
    /// Sets bytesSent().
    RequestRecord& setBytesSent(std::uint64_t bytes);

    /// Header and body bytes received over all attempts, counted alike.
    std::uint64_t bytesReceived() const;
    /// Sets bytesReceived().
    RequestRecord& setBytesReceived(std::uint64_t bytes);

private:
    struct Fields;
    // Null while every field has its default.
    std::shared_ptr<Fields> m_fields;
};

} // namespace Qelt
