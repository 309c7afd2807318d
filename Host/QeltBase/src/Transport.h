#pragma once

#include "AnswerFraming.h"

#include <Qelt/HTTPClient.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace Qelt::detail {

// What every transfer of one client shares. It is fixed when the client is
// built, so a transport configures each connection once and keeps it so.
struct TransportConfig {
    bool keepAlive = true;
    // Positive: the client refuses any other.
    std::chrono::milliseconds connectTimeout{0};
    std::size_t maxResponseBytes = 0;
    std::string caBundlePath;
    std::string userAgent;
    enum class ProxyMode {
        System, // whatever the environment or the system names
        None,   // direct, whatever they name
        Named,  // proxyHostPort, except for proxyBypass and loopback
    };
    ProxyMode proxyMode = ProxyMode::System;
    // "host:port" of a named proxy, an IPv6 host in brackets; checked, with
    // no user information. The client reads the bypass list itself and sets
    // bypassProxy for each request to a host it covers.
    std::string proxyHostPort;
    // The client never runs more transfers at once than this (positive); a
    // transport keeps no more connections than that open.
    std::size_t maxConnections = 1;
    // HTTPS may use HTTP/2 where the transport speaks it; HTTP/1.1 alone
    // otherwise.
    bool allowHttp2 = false;
    // Ask for gzip and decode it; maxResponseBytes then bounds the decoded
    // body.
    bool acceptCompression = false;
};

// What one transfer needs beside the request, already decided by the
// platform-neutral client: the transport only carries it out.
struct TransferSettings {
    // Positive: the request's own, or the client's, which the client checks.
    std::chrono::milliseconds totalTimeout{0};
    // The headers to send, in order, already checked and with any credentials
    // attached; the transport sends these instead of the request's own. They
    // outlive the transfer.
    std::span<const HTTPRequest::Headers::value_type> headers;
    // Connect directly, whatever proxy the configuration, the environment or
    // the system names: set for a loopback host, which a proxy cannot reach
    // as this machine, and for a host that the bypass list covers.
    bool bypassProxy = false;
    // The request must not reach the server twice (POST). When a reused
    // connection closes as a request arrives, libcurl sends the request once
    // more on a new connection; such a request is therefore sent on a new
    // connection there. (WinHTTP sends nothing again.)
    bool sendAtMostOnce = false;
    // Fill TransferResult::stats: set only when the client logs requests or
    // reports them, so that otherwise a transfer asks its library for nothing
    // more.
    bool collectStats = false;
    // Once stopped, from any thread, the transfer ends promptly as
    // cancelledTransfer(); one not yet begun sends nothing.
    std::stop_token cancellation;
};

// What one transfer moved, when TransferSettings::collectStats asks for it.
struct TransferStats {
    // Header and body bytes, without TLS and chunk framing.
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    // Setting up a new connection (name lookup, TCP and TLS); 0 for a
    // connection reused.
    std::chrono::microseconds connectTime{0};
    // Waiting for a connection to come free: the client's own, which no
    // transport sets.
    std::chrono::microseconds connectionWait{0};
};

// How one transfer ended.
struct TransferResult {
    HTTPResponse response;
    // Set for a transport failure that came before any byte of an answer: the
    // host could not be resolved or reached, the connection attempt timed
    // out, or the connection closed or was reset (or the server said nothing
    // until the timeout) before the first byte of the answer. Such a transfer
    // can be made again without taking part of an answer for the whole. Never
    // set for a TLS failure (a certificate does not change on a second try),
    // nor once any of the answer has arrived.
    bool failedBeforeAnswer = false;
    // What kind of failure a response with status 0 is; None otherwise.
    RequestFailure failure = RequestFailure::None;
    TransferStats stats{};
};

// The one platform-specific piece of the HTTP client: performs one transfer.
// The request's method is one that methodName() names, its URL and headers
// are checked, and its body is within the client's limit: the client refuses
// any other before it reaches a transport.
// perform() is called from many threads at once. It always returns a response;
// a transport failure is a response with status 0 and a readable body that
// never contains credentials. It throws only what it cannot handle (e.g. lack
// of memory).
class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    Transport(Transport&&) = delete;
    Transport& operator=(Transport&&) = delete;
    virtual ~Transport() = default;

    virtual TransferResult perform(const HTTPRequest& request, const TransferSettings& settings) = 0;
};

// How a cancelled transfer ends, on every transport.
inline TransferResult cancelledTransfer() {
    return {HTTPResponse::transportFailure(std::string(cancelledWords)), false, RequestFailure::Cancelled};
}

// The method's name on the request line; null for a value that is none of
// the four, which the client refuses before any transfer.
constexpr const char* methodName(HTTPRequest::Method method) {
    switch (method) {
    case HTTPRequest::Method::Get:
        return "GET";
    case HTTPRequest::Method::Post:
        return "POST";
    case HTTPRequest::Method::Put:
        return "PUT";
    case HTTPRequest::Method::Delete:
        return "DELETE";
    }
    return nullptr;
}

// start + total, saturated: the longest total a host may give would overflow
// the clock's ticks into the past.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point start,
                                                           std::chrono::milliseconds total) {
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
    return total >= room ? std::chrono::steady_clock::time_point::max() : start + total;
}

// An HTTP date (RFC 9110: IMF-fixdate and the two obsolete forms) as the
// platform's transfer library reads it; nothing for any other text. Safe to
// call from any thread.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// The platform's transport for a client configured as given.
std::unique_ptr<Transport> makePlatformTransport(TransportConfig config);

} // namespace Qelt::detail
