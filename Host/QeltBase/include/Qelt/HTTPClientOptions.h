/// @file
/// How an HTTPClient connects, what it trusts and sends, and how long it waits.
#pragma once

#include <Qelt/QeltBaseExport.h>
#include <Qelt/RequestRecord.h>
#include <Qelt/RetryPolicy.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qelt {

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
    /// Retry-After, Transfer-Encoding, User-Agent, and the trace headers
    /// traceparent, tracestate and X-Request-Id) are written as `REDACTED`;
    /// Authorization, Cookie, baggage and their kin never among them. No
    /// body, at any setting.
    Headers = 2,
};

/// How an HTTPClient connects, what it trusts and sends, and how long it
/// waits; fixed when the client is built, which checks them.
///
/// Each setting has a getter, named after it, and a setter; setters return
/// the options, so that they chain:
/// @code
/// Qelt::HTTPClientOptions options;
/// options.setConnectTimeout(std::chrono::seconds(5)).setTotalTimeout(std::chrono::seconds(10));
/// auto http = std::make_shared<Qelt::HTTPClient>(true, options);
/// @endcode
/// Copies share their settings until one of them is changed, so copying
/// costs no allocation. The settings live behind one pointer, so that later
/// releases add settings without changing the size or layout of the class,
/// and an application built against an earlier release of the same major
/// version keeps working.
class QELTBASE_API HTTPClientOptions {
public:
    /// Gives the bearer token sent with requests of AuthType::HostCredentials;
    /// no token (or an empty one) sends no credentials. Called once per request,
    /// possibly from several threads at once.
    using TokenProvider = std::function<std::optional<std::string>()>;
    /// Receives the record of each request that has ended; see
    /// onRequestFinished().
    using RequestObserver = std::function<void(const RequestRecord&)>;

    /// Every setting at its default.
    HTTPClientOptions() noexcept = default;

    /// Longest wait for a connection to be set up; default 10 s. Must be
    /// positive: the client refuses zero or less (std::invalid_argument),
    /// which would otherwise mean the transfer library's own default or no
    /// limit.
    std::chrono::milliseconds connectTimeout() const;
    /// Sets connectTimeout().
    HTTPClientOptions& setConnectTimeout(std::chrono::milliseconds timeout);

    /// Default total time of one request; default 30 s. A request's timeoutMs
    /// overrides it (its 0 means this default). Must be positive: the client
    /// refuses zero or less (std::invalid_argument), which would wait without
    /// limit.
    std::chrono::milliseconds totalTimeout() const;
    /// Sets totalTimeout().
    HTTPClientOptions& setTotalTimeout(std::chrono::milliseconds timeout);

    /// A larger response body is cut off and reported as a transport failure;
    /// default 8 MiB. Reading a body into JSON can take some 25 times its size
    /// (each value of an array such as [1,1,...] takes 24 bytes while parsed
    /// and 24 in the document), so the default keeps a hostile answer near
    /// 200 MB; a listing of 100,000 settings takes about 7 MB.
    std::size_t maxResponseBytes() const;
    /// Sets maxResponseBytes().
    HTTPClientOptions& setMaxResponseBytes(std::size_t bytes);

    /// A request with a larger body is refused before anything is sent: a
    /// transport failure (status 0) whose message names this option. The
    /// default, 8 MiB, equals maxResponseBytes()'s, so that what the default
    /// client writes it can also read back: a read's answer carries a stored
    /// value in a body of about the size of the write that stored it.
    std::size_t maxRequestBytes() const;
    /// Sets maxRequestBytes().
    HTTPClientOptions& setMaxRequestBytes(std::size_t bytes);

    /// PEM file of trusted CAs; empty (the default) uses the system's store.
    /// TLS peer and host verification are always on. The client refuses a
    /// path that does not name a readable file (std::invalid_argument), which
    /// would otherwise fail every HTTPS request.
    const std::string& caBundlePath() const;
    /// Sets caBundlePath().
    HTTPClientOptions& setCaBundlePath(std::string path);

    /// The token's source; none by default. Credentials go only to https URLs
    /// and to http URLs whose host is this machine's loopback (localhost,
    /// 127.0.0.0/8, [::1]); a request with credentials to any other URL fails
    /// with status 0 before anything is sent. Requests to a loopback host
    /// never go through a proxy.
    const TokenProvider& tokenProvider() const;
    /// Sets tokenProvider().
    HTTPClientOptions& setTokenProvider(TokenProvider provider);

    /// Lets credentials go over plain http to any host; off by default. Anyone
    /// on the network path (and any proxy: proxy(), or one the environment or
    /// the system sets) can then read the token and use it: only for a network
    /// the host trusts whole.
    bool allowCredentialsOverPlainHttp() const;
    /// Sets allowCredentialsOverPlainHttp().
    HTTPClientOptions& setAllowCredentialsOverPlainHttp(bool allow);

    /// Sent as the User-Agent header unless a request sets its own; empty sends
    /// none. Default `QeltHTTPClient/<version> (<system> <processor>)`, the
    /// platform the library was built for: `(Linux x86_64)` or
    /// `(Windows x86_64)`. The client refuses one with CR, LF or NUL
    /// (std::invalid_argument).
    const std::string& userAgent() const;
    /// Sets userAgent().
    HTTPClientOptions& setUserAgent(std::string userAgent);

    /// The HTTP proxy that requests go through.
    ///
    /// - Unset (the default, std::nullopt): whatever the platform says, as the
    ///   transport reads it: libcurl takes `http_proxy`, `https_proxy`,
    ///   `all_proxy` and `no_proxy` from the environment; WinHTTP takes the
    ///   system's WinHTTP proxy settings (`netsh winhttp`), not the
    ///   environment.
    /// - Empty: no proxy at all, whatever the environment or the system says.
    /// - `http://host[:port][/]`: that proxy for every request except those to
    ///   this machine's loopback and to the hosts of proxyBypass(). The port is
    ///   80 when not given; the host is a name, an IPv4 address or a bracketed
    ///   IPv6 address. https URLs go through it in a CONNECT tunnel, and TLS
    ///   is verified against the origin, never the proxy.
    ///
    /// The client refuses (std::invalid_argument, whose message never repeats
    /// the value) any other scheme (https and SOCKS proxies are not offered,
    /// on either transport), a path, query or fragment, and user information:
    /// proxy credentials are not supported, so none can leak into a log or a
    /// message. A proxy sees everything sent over plain http, a request's
    /// token included (see allowCredentialsOverPlainHttp()); of an https
    /// request it sees only the host and port. A failed request through this
    /// proxy says so in its message, naming the proxy.
    const std::optional<std::string>& proxy() const;
    /// Sets proxy(); std::nullopt goes back to the platform's proxy.
    HTTPClientOptions& setProxy(std::optional<std::string> proxy);

    /// Hosts that requests reach directly instead of through proxy(); none by
    /// default, and allowed only with a proxy URL there
    /// (std::invalid_argument otherwise). An entry is one of:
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
    const std::vector<std::string>& proxyBypass() const;
    /// Sets proxyBypass().
    HTTPClientOptions& setProxyBypass(std::vector<std::string> hosts);

    /// Asks for compressed answers (`Accept-Encoding: gzip`) and decodes
    /// them; off by default. A listing of 100,000 settings, some 7 MB of
    /// JSON, crosses the network in a fraction of that. maxResponseBytes()
    /// applies to the decoded body, so that a small answer that decodes to
    /// more (a compression bomb) fails with status 0 and its own words,
    /// "... once decompressed". A request that sets its own Accept-Encoding
    /// keeps it.
    bool acceptCompression() const;
    /// Sets acceptCompression().
    HTTPClientOptions& setAcceptCompression(bool accept);

    /// Lets HTTPS requests use HTTP/2 where the transport and the server
    /// both speak it (libcurl built with nghttp2, as Debian's is; WinHTTP on
    /// Windows 10 and later); off by default, so that both transports speak
    /// HTTP/1.1 alone, as tested on both. HTTP/2 keeps many requests on one
    /// long-lived connection, which a load balancer in front of the service
    /// then cannot spread. Plain http requests use HTTP/1.1 either way.
    bool allowHttp2() const;
    /// Sets allowHttp2().
    HTTPClientOptions& setAllowHttp2(bool allow);

    /// Most connections the client has open at once, and so most requests
    /// in flight; default 64. A request beyond it waits for a connection to
    /// come free, within its own timeout (and any RequestScope deadline), and
    /// one that gets none in time fails with status 0 and
    /// RequestFailure::Timeout, having sent nothing; the wait is reported as
    /// RequestRecord::connectionWait(). The default lets a server's usual pool
    /// of worker threads share one client without waiting, and keeps a burst
    /// of callers from opening a connection (and a TLS handshake) each
    /// against a service that is slow already. Must be positive
    /// (std::invalid_argument).
    std::size_t maxConnections() const;
    /// Sets maxConnections().
    HTTPClientOptions& setMaxConnections(std::size_t connections);

    /// Sends a new random `X-Request-Id` (newRequestId()) with each request,
    /// the same on each of its attempts, unless the request or a RequestScope
    /// sets one; off by default. The ID sent is in the request log and in
    /// RequestRecord::requestId(), so that a request the service logged can
    /// be found in the application's log.
    bool sendRequestId() const;
    /// Sets sendRequestId().
    HTTPClientOptions& setSendRequestId(bool send);

    /// Whether, and how, a request that met a passing fault is made again;
    /// default off (one attempt per request). See RetryPolicy. Checked when
    /// the client is built (std::invalid_argument). Waits between attempts
    /// block only the calling thread; the random waits of many threads at
    /// once draw from one generator of the client's, under a lock held for
    /// the draw alone.
    const RetryPolicy& retry() const;
    /// Sets retry().
    HTTPClientOptions& setRetry(RetryPolicy retry);

    /// Default: unset, which leaves it to the environment variable
    /// `QELT_HTTP_LOG` (`off`, `requests` or `headers`, in any case), read
    /// once when the client is built; any other value of it is ignored, with
    /// one warning in the log. Set, even to Off, this wins over the variable.
    /// The entries are of type Info, so the log's minimum type must let them
    /// through; they are not formatted when it does not.
    std::optional<RequestLogging> requestLogging() const;
    /// Sets requestLogging(); std::nullopt leaves it to the environment again.
    HTTPClientOptions& setRequestLogging(std::optional<RequestLogging> logging);

    /// Headers, by name (without regard to case), whose values the request
    /// log writes as they are at RequestLogging::Headers, beside its own
    /// short list; none by default. For a header of the application's own,
    /// such as a correlation ID the service returns. Authorization,
    /// Proxy-Authorization, Cookie and Set-Cookie stay `REDACTED` whatever
    /// the list says. The client refuses an entry that is no header name
    /// (std::invalid_argument naming its position).
    const std::vector<std::string>& logAllowedHeaders() const;
    /// Sets logAllowedHeaders().
    HTTPClientOptions& setLogAllowedHeaders(std::vector<std::string> names);

    /// Called once for each request, after its last attempt (or its refusal
    /// before any) and before the request's callback, on the thread that made
    /// the request, possibly on several threads at once. It must not throw:
    /// what it throws is caught and dropped, and the request goes on to its
    /// callback. Unset (the default), nothing of the record is gathered.
    const RequestObserver& onRequestFinished() const;
    /// Sets onRequestFinished().
    HTTPClientOptions& setOnRequestFinished(RequestObserver observer);

private:
    struct Settings;
    // Null while every setting has its default.
    std::shared_ptr<Settings> m_settings;
};

} // namespace Qelt
