/// @file
/// The host's HTTP client over the platform's transfer library, and its options.
#pragma once

#include <Qelt/IHTTPClient.h>
#include <Qelt/QeltBaseExport.h>
#include <Qelt/QeltBaseVersion.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Qelt {

/// How often, and after how long a wait, the client tries a request again.
///
/// Off by default (one attempt). Another attempt is made only for GET, PUT and
/// DELETE, never POST, and only when the attempt before it ended with
/// status 408, 429, 502, 503 or 504, or with a transport failure that came
/// before any byte of an answer (the host not resolved, the connection refused
/// or its attempt timed out, the connection closed or reset before the server
/// said anything). Never after part of an answer (a body cut short, bad
/// framing, a body over the cap) nor for any other status. Every attempt and
/// wait stays within the request's total timeout; the caller gets the last
/// attempt's response.
///
/// Apart from this policy, libcurl sends a request once more, on a new
/// connection, when a kept-alive connection that it reused is closed as the
/// request arrives, before any byte of an answer; so a GET, PUT or DELETE can
/// reach a server twice for one attempt. A POST always goes on a new
/// connection and never reaches a server twice. WinHTTP sends nothing again.
struct RetryPolicy {
    /// Default 1: one attempt, no retry. At most this many attempts per
    /// request; the client refuses less than 1 or more than 10
    /// (std::invalid_argument).
    int maxAttempts = 1;
    /// Default 100 ms. Before attempt n + 1 the client waits a uniformly random
    /// time in [0, min(maxBackoff, initialBackoff * 2^(n-1))] ("full jitter",
    /// so that many clients that failed together do not come back together).
    /// The client refuses a negative value or one above maxBackoff
    /// (std::invalid_argument).
    std::chrono::milliseconds initialBackoff{100};
    /// Default 5 s. The longest wait between attempts, also for a server's
    /// Retry-After (seconds or an HTTP date) on a retried status, which is
    /// waited instead of the random time. The client refuses a negative
    /// value or one over an hour (std::invalid_argument).
    std::chrono::milliseconds maxBackoff{5'000};
};

/// How much the client writes to the application log (AppLogMgr) about each
/// request: one Info entry per request, once its last attempt has ended.
enum class RequestLogging : std::int32_t {
    /// Nothing: the log holds only what the libraries write without it.
    Off = 0,
    /// The request's name, method, origin and path (never user information;
    /// a query is written as `?REDACTED`), status or the transport failure's
    /// words, attempts, connect and total time, and bytes sent and received.
    Requests = 1,
    /// As Requests, and the request's and the answer's headers. The values of
    /// all but a few harmless headers (Accept, Accept-Encoding, Cache-Control,
    /// Connection, Content-Encoding, Content-Length, Content-Type, Date,
    /// Retry-After, Transfer-Encoding, User-Agent) are written as `REDACTED`;
    /// Authorization, Cookie and their kin never among them. No body, at any
    /// setting.
    Headers = 2,
};

/// How a request ended, as far as the transports tell.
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
};

/// What HTTPClientOptions::onRequestFinished receives about one request. It
/// holds no URL, nor its host: paths hold user identifiers.
///
/// Both transports fill every field. libcurl counts the bytes and connect
/// time itself; over WinHTTP the bytes sent are the request line and headers
/// as WinHTTP reports them (0 for those where it does not) plus the body, the
/// bytes received the raw answer headers plus the body read, and the connect
/// time runs from the transfer's start to the request going out on a
/// connection that WinHTTP reported new.
struct RequestRecord {
    /// The request's name (HTTPRequest::reqInfo); empty for none. Valid for
    /// the call only.
    std::string_view name;
    /// The request's method.
    HTTPRequest::Method method = HTTPRequest::Method::Get;
    /// The last attempt's status; 0 for a transport failure.
    std::int32_t status = 0;
    /// What kind of failure a status of 0 was; None when an answer came.
    RequestFailure failure = RequestFailure::None;
    /// Transfers made; 0 for a request refused before anything was sent.
    int attempts = 0;
    /// Time spent setting up new connections (name lookup, TCP and TLS), over
    /// all attempts; 0 when each attempt reused an open connection.
    std::chrono::microseconds connectTime{0};
    /// From the call to the end of the last attempt, waits between attempts
    /// included.
    std::chrono::microseconds totalTime{0};
    /// Header and body bytes sent over all attempts, as the transport counts
    /// them (without TLS and chunk framing).
    std::uint64_t bytesSent = 0;
    /// Header and body bytes received over all attempts, counted alike.
    std::uint64_t bytesReceived = 0;
};

/// How an HTTPClient connects, what it trusts and sends, and how long it
/// waits; fixed when the client is built, which checks them.
struct QELTBASE_API HTTPClientOptions {
    /// Gives the bearer token sent with requests of AuthType::HostCredentials;
    /// no token (or an empty one) sends no credentials. Called once per request,
    /// possibly from several threads at once.
    using TokenProvider = std::function<std::optional<std::string>()>;
    /// Receives the record of each request that has ended; see
    /// #onRequestFinished.
    using RequestObserver = std::function<void(const RequestRecord&)>;

    /// Longest wait for a connection to be set up. Must be positive: the
    /// client refuses zero or less (std::invalid_argument), which would
    /// otherwise mean the transfer library's own default or no limit.
    std::chrono::milliseconds connectTimeout{10'000};
    /// Default total time of one request; a request's timeoutMs overrides it
    /// (its 0 means this default). Must be positive: the client refuses zero
    /// or less (std::invalid_argument), which would wait without limit.
    std::chrono::milliseconds totalTimeout{30'000};
    /// A larger response body is cut off and reported as a transport failure.
    /// Reading a body into JSON can take some 25 times its size (each value of
    /// an array such as [1,1,...] takes 24 bytes while parsed and 24 in the
    /// document), so the default keeps a hostile answer near 200 MB; a listing
    /// of 100,000 settings takes about 7 MB.
    std::size_t maxResponseBytes = std::size_t{8} * 1024 * 1024;
    /// A request with a larger body is refused before anything is sent: a
    /// transport failure (status 0) whose message names this option. The
    /// default equals maxResponseBytes's, so that what the default client
    /// writes it can also read back: a read's answer carries a stored value in
    /// a body of about the size of the write that stored it.
    std::size_t maxRequestBytes = std::size_t{8} * 1024 * 1024;
    /// PEM file of trusted CAs; empty uses the system's store. TLS peer and
    /// host verification are always on. The client refuses a path that does
    /// not name a readable file (std::invalid_argument), which would otherwise
    /// fail every HTTPS request.
    std::string caBundlePath;
    /// Credentials go only to https URLs and to http URLs whose host is this
    /// machine's loopback (localhost, 127.0.0.0/8, [::1]); a request with
    /// credentials to any other URL fails with status 0 before anything is
    /// sent. Requests to a loopback host never go through a proxy.
    TokenProvider tokenProvider;
    /// Lets credentials go over plain http to any host. Anyone on the network
    /// path (and any proxy: `proxy`, or one the environment or the system sets) can then
    /// read the token and use it: only for a network the host trusts whole.
    bool allowCredentialsOverPlainHttp = false;
    /// Sent as the User-Agent header unless a request sets its own; empty sends
    /// none. The client refuses one with CR, LF or NUL (std::invalid_argument).
    std::string userAgent = "QeltHTTPClient/" QELTBASE_VERSION_STRING;
    /// The HTTP proxy that requests go through.
    ///
    /// - Unset (the default): whatever the platform says, as the transport
    ///   reads it: libcurl takes `http_proxy`, `https_proxy`, `all_proxy` and
    ///   `no_proxy` from the environment; WinHTTP takes the system's WinHTTP
    ///   proxy settings (`netsh winhttp`), not the environment.
    /// - Empty: no proxy at all, whatever the environment or the system says.
    /// - `http://host[:port][/]`: that proxy for every request except those to
    ///   this machine's loopback and to the hosts of #proxyBypass. The port is
    ///   80 when not given; the host is a name, an IPv4 address or a bracketed
    ///   IPv6 address. https URLs go through it in a CONNECT tunnel, and TLS
    ///   is verified against the origin, never the proxy.
    ///
    /// The client refuses (std::invalid_argument, whose message never repeats
    /// the value) any other scheme (https and SOCKS proxies are not offered,
    /// on either transport), a path, query or fragment, and user information:
    /// proxy credentials are not supported, so none can leak into a log or a
    /// message. A proxy sees everything sent over plain http, a request's
    /// token included (see #allowCredentialsOverPlainHttp); of an https request
    /// it sees only the host and port. A failed request through this proxy
    /// says so in its message, naming the proxy.
    std::optional<std::string> proxy;
    /// Hosts that requests reach directly instead of through #proxy; allowed
    /// only with a proxy URL there (std::invalid_argument otherwise). An entry
    /// is one of:
    ///
    /// - a host name, such as `example.com`: that host and every host under it
    ///   (`api.example.com`), not `notexample.com`; a leading dot
    ///   (`.example.com`) means the same. Compared without regard to case, and
    ///   a host's trailing dot is ignored;
    /// - an IPv4 address (`10.1.2.3`) or an IPv6 address, with or without
    ///   brackets (`fd00::1`): a URL whose host is that address, however the
    ///   IPv6 address is spelt. Names are never resolved to be compared.
    ///
    /// Anything else is refused (std::invalid_argument naming the entry's
    /// position): wildcards such as `*` or `<local>`, address ranges, ports,
    /// spaces, separators and control characters. The client itself decides
    /// which hosts the list covers and sends those directly, so both
    /// transports follow it alike; neither library's own bypass matching is
    /// used. So that it matches what the transports connect to, a request URL
    /// whose host they would not read alike (percent-encoded, with an empty
    /// label such as `a..b`, or `localhost` or a loopback address followed by
    /// a dot) fails with status 0 before anything is sent, with or without a
    /// proxy.
    std::vector<std::string> proxyBypass;
    /// Default: off (one attempt per request). Whether, and how, a request
    /// that met a passing fault is made again; see RetryPolicy. Checked when
    /// the client is built (std::invalid_argument). Waits between attempts
    /// block only the calling thread; the random waits of many threads at
    /// once draw from one generator of the client's, under a lock held for
    /// the draw alone.
    RetryPolicy retry;
    /// Default: unset, which leaves it to the environment variable
    /// `QELT_HTTP_LOG` (`off`, `requests` or `headers`, in any case), read
    /// once when the client is built; any other value of it is ignored, with
    /// one warning in the log. Set, even to Off, this wins over the variable.
    /// The entries are of type Info, so the log's minimum type must let them
    /// through; they are not formatted when it does not.
    std::optional<RequestLogging> requestLogging;
    /// Called once for each request, after its last attempt (or its refusal
    /// before any) and before the request's callback, on the thread that made
    /// the request, possibly on several threads at once. It must not throw:
    /// what it throws is caught and dropped, and the request goes on to its
    /// callback. Unset (the default), nothing of the record is gathered.
    RequestObserver onRequestFinished;
};

/// An HTTP client over the platform's transfer library: libcurl, or WinHTTP on
/// Windows.
///
/// queueRequest() performs the transfer (and any further attempts its retry
/// policy allows, with their waits) on the calling thread and calls the
/// request's callback once, with the last attempt's response, before it
/// returns. Any number of threads may call it at once: each transfer uses a
/// connection of its own from an internal pool (a thread gets back the one it
/// used last when it is free), and no lock is held during a transfer.
/// Redirects are not followed. Failures are responses with status 0 (see
/// HTTPResponse); only lack of memory, and what the token provider throws,
/// propagates.
class QELTBASE_API HTTPClient final : public IHTTPClient {
public:
    /// With keepAlive, connections stay open and are reused by later requests
    /// to the same host; without it, each request opens and closes its own.
    /// @throws std::invalid_argument for options the client refuses (each
    ///         option says which), naming the option but never its value;
    ///         std::runtime_error when the transfer library cannot start.
    explicit HTTPClient(bool keepAlive, HTTPClientOptions options = {});
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    /// Performs the request and delivers its response to its callback.
    void queueRequest(const HTTPRequest& request) override;
    /// Runs the requests one after another, whatever the execution type.
    void whenAllRequests(const std::vector<HTTPRequest>& requests, BatchCallback callback,
                         HTTPRequest::ExecutionType executionType) override;
    ~HTTPClient() override;

    /// The options the client was built with.
    const HTTPClientOptions& options() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Qelt
