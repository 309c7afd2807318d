#include "ConnectionLimit.h"
#include "HeaderFields.h"
#include "OriginCache.h"
#include "Redaction.h"
#include "RetryLoop.h"
#include "ScopeAccess.h"
#include "Transport.h"

#include <Qelt/AppLogMgr.h>
#include <Qelt/HTTPClient.h>
#include <Qelt/TraceContext.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Qelt {

IHTTPClient::~IHTTPClient() = default;

namespace {

// RFC 9110 token characters: anything else in a header name could change how
// the request is framed or read. A table rather than std::isalnum, which
// follows the C locale and is a call per character of every header name of
// every request.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (const std::string_view range : {std::string_view("09"), std::string_view("az"), std::string_view("AZ")}) {
        for (auto c = static_cast<unsigned char>(range.front()); c <= static_cast<unsigned char>(range.back()); ++c) {
            table.at(c) = true;
        }
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table.at(static_cast<unsigned char>(c)) = true;
    }
    return table;
}();

bool isTokenChar(unsigned char c) {
    return kTokenChars[c];
}

bool isValidHeaderName(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// CR, LF or NUL in a header value would split the request. Every header of
// every request is checked, so not with find_first_of, which calls memchr
// once per character.
bool isValidHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A URL is sent on the request line: no spaces or control characters.
bool isValidUrl(std::string_view url) {
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// Where a request goes, as far as credentials and proxies are concerned.
struct Destination {
    bool https = false;
    bool http = false;
    // The host is this machine's loopback: localhost, 127.0.0.0/8 or [::1].
    bool loopback = false;
    // The host is loopback in some spelling, such as 127.0.0.0/8 mapped into
    // IPv6: never sent to a proxy, which would reach its own loopback instead.
    bool loopbackSpelling = false;
    // The host as the bypass list is compared with it: a name in lower case
    // without a trailing dot, or an IP address in its usual spelling (IPv6
    // without brackets); empty when the URL has no host that could match.
    std::string bypassKey;
    bool hostIsName = false;
    // Why the request is refused for its host, or empty.
    std::string_view refusal;
};

// What the client decides from a request's destination; the same for every
// request to one origin. The texts are literals.
struct DestinationRules {
    // Why the request is refused for its host, or empty.
    std::string_view refusal;
    bool bypassProxy = false;
    // Why credentials may not be sent there, or empty when they may.
    std::string_view credentialRefusal;
};

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Letters, digits, '-' and '_' in dot-separated labels, none empty: what a
// host name in a proxy URL or a bypass entry may be. Nothing else can then
// split or widen the lists the transports are given.
bool isPlainHostName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u) != 0) || c == '-' || c == '_' || c == '.';
    });
}

// A host name as the transports are given it, still percent-encoded. What
// they would not all read alike is refused rather than routed on a guess:
// libcurl decodes a percent-encoded host where WinHTTP looks the encoded text
// up, and "localhost." is loopback to some resolvers only. A proxy would take
// either to whatever it makes of it, its own loopback included.
void readHostName(std::string_view name, Destination& destination) {
    if (name.find('%') != std::string_view::npos) {
        destination.refusal = "Invalid request: the URL's host is percent-encoded, which the transports do not all "
                              "decode";
        return;
    }
    const bool trailingDot = !name.empty() && name.back() == '.';
    std::string_view bare = name;
    if (trailingDot) {
        bare.remove_suffix(1);
    }
    // "a..b" or "a.." is no host name at all, and no way of writing one the
    // bypass list could match.
    if (!name.empty() &&
        (bare.empty() || bare.front() == '.' || bare.back() == '.' || bare.find("..") != std::string_view::npos)) {
        destination.refusal = "Invalid request: the URL's host has an empty label";
        return;
    }
    const bool loopbackName = detail::equalsIgnoringCase(bare, "localhost");
    if (trailingDot) {
        const auto address = boost::urls::parse_ipv4_address(bare);
        if (loopbackName || (address && address->is_loopback())) {
            destination.refusal = "Invalid request: the URL's host is loopback followed by a dot, which not every "
                                  "resolver reads as loopback";
            return;
        }
    }
    destination.loopback = loopbackName;
    destination.bypassKey = lowerCase(bare);
    destination.hostIsName = true;
}

// Read with a URL parser rather than by prefix, so that neither a host such as
// 127.0.0.1.example.com nor userinfo such as http://127.0.0.1@example.com
// passes for loopback. Short spellings such as 127.1 are names here, not
// loopback: at worst that refuses credentials the caller meant to send.
Destination destinationOf(const std::string& url) {
    Destination destination;
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return destination;
    }
    const boost::urls::url_view& view = *parsed;
    destination.https = view.scheme_id() == boost::urls::scheme::https;
    destination.http = view.scheme_id() == boost::urls::scheme::http;
    if (!view.has_authority()) {
        return destination;
    }
    // After an authority the path is empty or starts with "/". Boost.URL 1.81
    // reads "127.0.0.1.example.com" or "127.0.0.1." as the address 127.0.0.1
    // followed by a path ".example.com" or ".": the rest of the name is what
    // comes before the path's first "/" (and a port after ":"). A port
    // followed by more of a name is no URI at all.
    const std::string_view path = view.encoded_path();
    if (!path.empty() && path.front() != '/') {
        if (!view.has_port()) {
            const std::string_view rest = path.substr(0, path.find_first_of(":/"));
            readHostName(std::string(view.encoded_host()) + std::string(rest), destination);
        }
        return destination;
    }
    switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
        destination.loopback = view.host_ipv4_address().is_loopback();
        destination.bypassKey = view.host_ipv4_address().to_string();
        break;
    case boost::urls::host_type::ipv6: {
        const boost::urls::ipv6_address address = view.host_ipv6_address();
        destination.loopback = address.is_loopback();
        // ::ffff:127.0.0.1 is 127.0.0.1 to a dual-stack socket.
        destination.loopbackSpelling = address.is_v4_mapped() && address.to_bytes()[12] == 127;
        destination.bypassKey = address.to_string();
        break;
    }
    case boost::urls::host_type::name:
        readHostName(view.encoded_host(), destination);
        break;
    default:
        break;
    }
    return destination;
}

using Clock = std::chrono::steady_clock;

// The retry loop's time: the steady clock for the deadline, the system clock
// for Retry-After dates, real sleeps and the client's own random waits.
class SystemRetryEnvironment final : public detail::RetryEnvironment {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep(std::chrono::milliseconds wait, const std::stop_token& cancellation) override {
        if (!cancellation.stop_possible()) {
            std::this_thread::sleep_for(wait);
            return;
        }
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, cancellation, wait, [] { return false; });
    }
    std::chrono::milliseconds jitter(std::chrono::milliseconds limit) override { return m_jitter.upTo(limit); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    std::optional<std::chrono::system_clock::time_point> readHttpDate(std::string_view text) override {
        return detail::parseHttpDate(text);
    }

private:
    detail::Jitter m_jitter;
};

// One checked entry of the bypass list.
struct BypassEntry {
    std::string text; // lower case, without a leading dot; IPv6 without brackets
    bool isName = false;

    bool covers(const Destination& destination) const {
        const std::string& host = destination.bypassKey;
        if (host.empty() || destination.hostIsName != isName) {
            return false;
        }
        if (!isName) {
            return host == text;
        }
        // The host itself or one under it: "example.com" covers
        // "api.example.com", never "notexample.com".
        return host == text ||
               (host.size() > text.size() && host.ends_with(text) && host[host.size() - text.size() - 1] == '.');
    }
};

std::optional<BypassEntry> parseBypassEntry(std::string_view entry) {
    std::string_view address = entry;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        if (const auto v6 = boost::urls::parse_ipv6_address(address)) {
            return BypassEntry{v6->to_string(), false};
        }
        return std::nullopt;
    }
    if (const auto v6 = boost::urls::parse_ipv6_address(address)) {
        return BypassEntry{v6->to_string(), false};
    }
    if (const auto v4 = boost::urls::parse_ipv4_address(address)) {
        return BypassEntry{v4->to_string(), false};
    }
    std::string_view name = entry;
    if (!name.empty() && name.front() == '.') {
        name.remove_prefix(1);
    }
    if (!isPlainHostName(name)) {
        return std::nullopt;
    }
    return BypassEntry{lowerCase(name), true};
}

// The proxy as the client uses it, from the options, or why they are refused.
// No message repeats what the caller gave: a proxy URL may hold a password.
struct ProxySettings {
    detail::TransportConfig::ProxyMode mode = detail::TransportConfig::ProxyMode::System;
    std::string hostPort;
    std::vector<BypassEntry> bypass;
};

ProxySettings proxySettings(const HTTPClientOptions& options) {
    using Mode = detail::TransportConfig::ProxyMode;
    ProxySettings settings;
    if (!options.proxy() || options.proxy()->empty()) {
        if (!options.proxyBypass().empty()) {
            throw std::invalid_argument("HTTPClientOptions::proxyBypass needs a proxy URL in HTTPClientOptions::proxy");
        }
        settings.mode = options.proxy() ? Mode::None : Mode::System;
        return settings;
    }
    constexpr std::string_view shape =
        "HTTPClientOptions::proxy must be an http:// URL with a host and an optional port, such as "
        "http://proxy.example:3128";
    const auto parsed = boost::urls::parse_uri(*options.proxy());
    if (!parsed) {
        throw std::invalid_argument(std::string(shape));
    }
    const boost::urls::url_view& view = *parsed;
    if (view.scheme_id() != boost::urls::scheme::http) {
        throw std::invalid_argument(std::string(shape) + ": no other scheme (https, SOCKS) is supported");
    }
    if (view.has_userinfo()) {
        throw std::invalid_argument("HTTPClientOptions::proxy must not hold user information: proxy credentials "
                                    "are not supported");
    }
    const auto path = view.encoded_path();
    if (!view.has_authority() || (!path.empty() && path != "/") || view.has_query() || view.has_fragment()) {
        throw std::invalid_argument(std::string(shape) + ": no path, query or fragment");
    }
    std::string host;
    switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
        host = view.host_ipv4_address().to_string();
        break;
    case boost::urls::host_type::ipv6:
        host = "[" + view.host_ipv6_address().to_string() + "]";
        break;
    case boost::urls::host_type::name:
        if (isPlainHostName(view.encoded_host())) {
            host = lowerCase(view.encoded_host());
        }
        break;
    default:
        break;
    }
    if (host.empty()) {
        throw std::invalid_argument(std::string(shape) + ": the host must be a plain name or an IP address");
    }
    unsigned port = 80;
    if (view.has_port()) {
        const std::string_view text = view.port();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
            throw std::invalid_argument(std::string(shape) + ": the port must be from 1 to 65535");
        }
    }
    settings.mode = Mode::Named;
    settings.hostPort = host + ":" + std::to_string(port);
    for (std::size_t i = 0; i < options.proxyBypass().size(); ++i) {
        auto entry = parseBypassEntry(options.proxyBypass()[i]);
        if (!entry) {
            throw std::invalid_argument("HTTPClientOptions::proxyBypass entry " + std::to_string(i + 1) +
                                        " is not a host name, a domain or an IP address");
        }
        settings.bypass.push_back(std::move(*entry));
    }
    return settings;
}

// Opened as the transports open it. A folder would open as a stream on some
// platforms, but holds no certificates.
bool isReadableFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const std::ifstream file(path, std::ios::binary);
    return file.good();
}

detail::TransportConfig transportConfig(bool keepAlive, const HTTPClientOptions& options, const ProxySettings& proxy) {
    if (!isValidHeaderValue(options.userAgent())) {
        throw std::invalid_argument("HTTPClientOptions::userAgent contains CR, LF or NUL");
    }
    // Zero or less would mean "no limit" or a library default to a transport:
    // neither is what a caller who wrote it could have meant to rely on.
    if (options.connectTimeout().count() <= 0) {
        throw std::invalid_argument("HTTPClientOptions::connectTimeout must be positive");
    }
    if (options.totalTimeout().count() <= 0) {
        throw std::invalid_argument("HTTPClientOptions::totalTimeout must be positive");
    }
    detail::checkRetryPolicy(options.retry());
    if (options.maxConnections() == 0) {
        throw std::invalid_argument("HTTPClientOptions::maxConnections must be positive");
    }
    // A bundle that cannot be read would fail every HTTPS request; the path
    // is not repeated, as no option's value is.
    if (!options.caBundlePath().empty() && !isReadableFile(options.caBundlePath())) {
        throw std::invalid_argument("HTTPClientOptions::caBundlePath does not name a readable file");
    }
    detail::TransportConfig config;
    config.keepAlive = keepAlive;
    config.connectTimeout = options.connectTimeout();
    config.maxResponseBytes = options.maxResponseBytes();
    config.caBundlePath = options.caBundlePath();
    config.userAgent = options.userAgent();
    config.proxyMode = proxy.mode;
    config.proxyHostPort = proxy.hostPort;
    config.maxConnections = options.maxConnections();
    config.allowHttp2 = options.allowHttp2();
    config.acceptCompression = options.acceptCompression();
    return config;
}

// The request logging the client works with: the option when set, otherwise
// the environment's QELT_HTTP_LOG, read once here.
RequestLogging requestLoggingOf(const HTTPClientOptions& options) {
    if (options.requestLogging()) {
        const RequestLogging chosen = *options.requestLogging();
        if (chosen != RequestLogging::Off && chosen != RequestLogging::Requests && chosen != RequestLogging::Headers) {
            throw std::invalid_argument("HTTPClientOptions::requestLogging must be Off, Requests or Headers");
        }
        return chosen;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, as the client is built; nothing here sets it
    const char* variable = std::getenv("QELT_HTTP_LOG");
    if (variable == nullptr) {
        return RequestLogging::Off;
    }
    const std::string value = lowerCase(detail::trim(variable));
    if (value.empty() || value == "off") {
        return RequestLogging::Off;
    }
    if (value == "requests") {
        return RequestLogging::Requests;
    }
    if (value == "headers") {
        return RequestLogging::Headers;
    }
    // The value is not repeated: whatever an environment holds stays out of the log.
    AppLogMgr::get().appLog(AppLogInforTypes::Warning,
                            "QELT_HTTP_LOG is set to something other than off, requests or headers: request logging "
                            "stays off");
    return RequestLogging::Off;
}

// The user information in the proxy variables that libcurl reads, which may
// be written without a scheme ("user:password@proxy:3128"), read once as the
// client is built.
std::vector<std::string> proxyVariableSecrets() {
    std::vector<std::string> secrets;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, as the client is built; nothing here sets it
        const char* value = std::getenv(name);
        if (value == nullptr) {
            continue;
        }
        if (std::string secret = detail::userInformationOf(value); !secret.empty()) {
            secrets.push_back(std::move(secret));
        }
    }
    return secrets;
}

const char* failureText(RequestFailure failure) {
    switch (failure) {
    case RequestFailure::None:
        return "none";
    case RequestFailure::Timeout:
        return "timeout";
    case RequestFailure::Connect:
        return "connect";
    case RequestFailure::Cancelled:
        return "cancelled";
    default:
        return "other";
    }
}

// Scheme, host, port and path: never user information, which may be a
// password, nor a fragment; a query is only marked, as it may hold a secret
// of the caller's.
std::string loggableUrl(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return "(not a URL)";
    }
    const boost::urls::url_view& view = *parsed;
    std::string text(view.scheme());
    text += ':';
    if (view.has_authority()) {
        text.append("//").append(view.encoded_host_and_port());
    }
    text += view.encoded_path();
    if (view.has_query()) {
        text += "?REDACTED";
    }
    return text;
}

// Which header values the request log writes as they are: a few that say
// nothing about who sends them or what they may do, and those the
// application adds; never credentials or cookies, whatever it adds.
class LoggedHeaders {
public:
    // Throws std::invalid_argument, naming the entry's position, for one
    // that is no header name.
    explicit LoggedHeaders(std::vector<std::string> added) : m_added(std::move(added)) {
        for (std::size_t i = 0; i < m_added.size(); ++i) {
            if (!isValidHeaderName(m_added[i])) {
                throw std::invalid_argument("HTTPClientOptions::logAllowedHeaders entry " + std::to_string(i + 1) +
                                            " is not a header name");
            }
        }
    }

    bool readable(std::string_view name) const {
        const auto named = [name](std::string_view listed) { return detail::equalsIgnoringCase(name, listed); };
        // Credentials and cookies stay redacted, whatever the application adds.
        constexpr std::array<std::string_view, 4> secret{"Authorization", "Proxy-Authorization", "Cookie",
                                                         "Set-Cookie"};
        // The trace headers identify a request, never a user; baggage may
        // carry anything, so it is not among them.
        constexpr std::array<std::string_view, 14> harmless{
            "Accept",         "Accept-Encoding", "Cache-Control", "Connection",   "Content-Encoding",
            "Content-Length", "Content-Type",    "Date",          "Retry-After",  "Transfer-Encoding",
            "User-Agent",     "traceparent",     "tracestate",    "X-Request-Id",
        };
        if (std::any_of(secret.begin(), secret.end(), named)) {
            return false;
        }
        return std::any_of(harmless.begin(), harmless.end(), named) ||
               std::any_of(m_added.begin(), m_added.end(), named);
    }

    void append(std::string& text, std::string_view name, std::string_view value) const {
        if (text.back() != '[') {
            text += "; ";
        }
        text.append(name).append(": ").append(readable(name) ? value : std::string_view("REDACTED"));
    }

private:
    std::vector<std::string> m_added;
};

void appendMillis(std::string& text, std::chrono::microseconds duration) {
    const auto micros = std::max<std::int64_t>(duration.count(), 0);
    const std::string fraction = std::to_string(1000 + micros % 1000);
    text.append(std::to_string(micros / 1000)).append(".").append(fraction, 1, 3);
}

// What the client gathers about one request while it logs requests or
// reports them.
struct RequestReport {
    Clock::time_point started;
    int attempts = 0;
    RequestFailure failure = RequestFailure::None;
    detail::TransferStats stats;
    // The X-Request-Id sent, if any.
    std::string requestId;
    bool retryRefused = false;
    // "[Name: value; ...]" of what was sent, at RequestLogging::Headers only.
    std::string requestHeaders;
};

std::string logEntry(const HTTPRequest& request, const HTTPResponse& response, const RequestRecord& record,
                     const RequestReport& report, const LoggedHeaders* headers) {
    std::string text = "HTTP request name=";
    text.append(record.name().empty() ? std::string_view("-") : std::string_view(record.name()));
    const char* method = detail::methodName(record.method());
    text.append(" method=").append(method != nullptr ? method : "UNKNOWN");
    text.append(" url=").append(loggableUrl(request.getURL()));
    text.append(" status=").append(std::to_string(record.status()));
    if (record.status() == 0) {
        // A transport failure's words, which never hold credentials; no
        // answer's body is ever written.
        text.append(" failure=").append(failureText(record.failure()));
        text.append(" error=\"").append(response.getData()).append("\"");
    }
    text.append(" attempts=").append(std::to_string(record.attempts()));
    if (record.retryRefused()) {
        text.append(" retry_refused=budget");
    }
    text.append(" connect_ms=");
    appendMillis(text, record.connectTime());
    text.append(" wait_ms=");
    appendMillis(text, record.connectionWait());
    text.append(" time_ms=");
    appendMillis(text, record.totalTime());
    text.append(" sent=").append(std::to_string(record.bytesSent()));
    text.append(" received=").append(std::to_string(record.bytesReceived()));
    if (!record.requestId().empty()) {
        text.append(" request_id=").append(record.requestId());
    }
    if (headers != nullptr) {
        text.append(" request_headers=").append(report.requestHeaders.empty() ? "[]" : report.requestHeaders);
        std::string answer = "[";
        if (record.status() != 0) {
            for (const auto& [name, value] : response.getHeaders()) {
                headers->append(answer, name, value);
            }
        }
        text.append(" response_headers=").append(answer).append("]");
    }
    return text;
}

// One token that stops when any of the given ones does: the client's own
// (cancelAll()) and those of the calling thread's scopes. With no scope's,
// it is the client's, and nothing is made.
class RequestCancellation {
public:
    RequestCancellation(std::stop_token client, const std::vector<std::stop_token>& scopes) {
        if (scopes.empty()) {
            m_token = std::move(client);
            return;
        }
        m_combined.emplace();
        m_forwards.reserve(scopes.size() + 1);
        m_forwards.push_back(std::make_unique<std::stop_callback<Forward>>(client, Forward{&*m_combined}));
        for (const std::stop_token& scope : scopes) {
            m_forwards.push_back(std::make_unique<std::stop_callback<Forward>>(scope, Forward{&*m_combined}));
        }
        m_token = m_combined->get_token();
    }

    const std::stop_token& token() const { return m_token; }

private:
    struct Forward {
        std::stop_source* target;
        void operator()() const noexcept { target->request_stop(); }
    };

    // Ended in reverse order: the forwards, which point at the combined
    // source, before it.
    std::optional<std::stop_source> m_combined;
    std::vector<std::unique_ptr<std::stop_callback<Forward>>> m_forwards;
    std::stop_token m_token;
};

} // namespace

class HTTPClient::Impl {
public:
    Impl(bool keepAlive, HTTPClientOptions options)
        : m_options(std::move(options)), m_proxy(proxySettings(m_options)),
          m_transport(detail::makePlatformTransport(transportConfig(keepAlive, m_options, m_proxy))),
          m_logging(requestLoggingOf(m_options)), m_loggedHeaders(m_options.logAllowedHeaders()),
          m_retryBudget(m_options.retry().budgetTokens(), m_options.retry().retryCost()),
          m_connections(m_options.maxConnections()) {}

    const HTTPClientOptions& options() const { return m_options; }

    void cancelAll() noexcept {
        std::stop_source cancelled;
        {
            const std::lock_guard lock(m_cancelMutex);
            // Requests made from now on wait on a source of their own.
            cancelled = std::exchange(m_inFlight, std::stop_source());
        }
        cancelled.request_stop();
    }

    HTTPResponse execute(const HTTPRequest& request) {
        // Neither logged nor reported: nothing is gathered, at no cost.
        if (m_logging == RequestLogging::Off && !m_options.onRequestFinished()) {
            return withoutUserInformation(send(request, nullptr), request);
        }
        RequestReport report;
        report.started = Clock::now();
        HTTPResponse response = withoutUserInformation(send(request, &report), request);
        finish(request, response, report);
        return response;
    }

private:
    // A transport's words about a failure may quote a URL with its user
    // information, from the request or from a proxy setting of the
    // environment (libcurl's "Unsupported proxy scheme for '<proxy>'"):
    // masked here, the one way by which a failure reaches the application's
    // messages and the log, whichever transport made it.
    HTTPResponse withoutUserInformation(HTTPResponse response, const HTTPRequest& request) const {
        if (response.getCode() != 0 || response.getData().find('@') == std::string::npos) {
            return response;
        }
        std::vector<std::string> secrets = m_environmentSecrets;
        if (std::string fromUrl = detail::userInformationOf(request.getURL()); !fromUrl.empty()) {
            secrets.push_back(std::move(fromUrl));
        }
        HTTPResponse redacted =
            HTTPResponse::transportFailure(detail::redactUserInformation(response.getData(), secrets));
        if (const auto elapsed = response.getElapsed()) {
            redacted.setElapsed(*elapsed);
        }
        return redacted;
    }

    // Logs the request and reports it to the hook.
    void finish(const HTTPRequest& request, const HTTPResponse& response, const RequestReport& report) {
        const std::int32_t status = response.getCode();
        // A failure of the client's own, before any transfer, is of no kind the transports tell.
        const RequestFailure failure = status != 0                              ? RequestFailure::None
                                       : report.failure == RequestFailure::None ? RequestFailure::Other
                                                                                : report.failure;
        RequestRecord record;
        record.setName(request.getName())
            .setMethod(request.getMethod())
            .setStatus(status)
            .setFailure(failure)
            .setAttempts(report.attempts)
            .setConnectTime(report.stats.connectTime)
            .setConnectionWait(report.stats.connectionWait)
            .setRequestId(report.requestId)
            .setRetryRefused(report.retryRefused)
            .setTotalTime(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - report.started))
            .setBytesSent(report.stats.bytesSent)
            .setBytesReceived(report.stats.bytesReceived);
        if (m_logging != RequestLogging::Off && AppLogMgr::get().isEnabled(AppLogInforTypes::Info)) {
            AppLogMgr::get().appLog(AppLogInforTypes::Info,
                                    logEntry(request, response, record, report,
                                             m_logging == RequestLogging::Headers ? &m_loggedHeaders : nullptr));
        }
        if (m_options.onRequestFinished()) {
            try {
                m_options.onRequestFinished()(record);
            } catch (...) { // NOLINT(bugprone-empty-catch): a hook's fault must not take the caller's response
            }
        }
    }

    // Checks the request, attaches any credentials and what the calling
    // thread's scopes add, and makes the transfer; with a report, gathers
    // what is logged and reported on the way.
    HTTPResponse send(const HTTPRequest& request, RequestReport* report) {
        if (detail::methodName(request.getMethod()) == nullptr) {
            return HTTPResponse::transportFailure("Invalid request: unknown method " +
                                                  std::to_string(static_cast<std::int32_t>(request.getMethod())));
        }
        // What follows a URL's origin, once originOf has read it, holds no
        // space or control character, so only the origin is left to check.
        const std::optional<std::string_view> origin = detail::originOf(request.getURL());
        if (!isValidUrl(origin.value_or(request.getURL()))) {
            return HTTPResponse::transportFailure("Invalid request: the URL contains a space or a control character");
        }
        const DestinationRules rules =
            m_origins.rulesFor(request.getURL(), origin, [this](const std::string& url) { return rulesOf(url); });
        if (!rules.refusal.empty()) {
            return HTTPResponse::transportFailure(std::string(rules.refusal));
        }
        if (request.getData().size() > m_options.maxRequestBytes()) {
            return HTTPResponse::transportFailure(
                "Request body of " + std::to_string(request.getData().size()) + " bytes exceeds the limit of " +
                std::to_string(m_options.maxRequestBytes()) + " bytes (HTTPClientOptions::maxRequestBytes)");
        }
        const auto& headers = request.getHeaders();
        for (std::size_t i = 0; i < headers.size(); ++i) {
            const auto& [name, value] = headers[i];
            if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
                // The header itself may hold a secret, so it is named by position only.
                return HTTPResponse::transportFailure("Invalid request: header " + std::to_string(i + 1) +
                                                      " has a malformed name or a value with CR, LF or NUL");
            }
        }

        const detail::ScopeSettings scope =
            detail::ScopeAccess::anyScope() ? detail::ScopeAccess::current() : detail::ScopeSettings();
        const RequestCancellation cancellation(inFlightToken(), scope.cancellations);
        if (cancellation.token().stop_requested()) {
            return refused(report, RequestFailure::Cancelled,
                           std::string(detail::cancelledWords) + " before it was sent");
        }
        detail::TransferSettings settings;
        settings.totalTimeout =
            request.timeoutMs != 0 ? std::chrono::milliseconds(request.timeoutMs) : m_options.totalTimeout();
        if (scope.deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*scope.deadline - Clock::now());
            if (left.count() <= 0) {
                return refused(report, RequestFailure::Timeout,
                               std::string(detail::timeoutWords) + ": the call's deadline (Qelt::RequestScope) passed "
                                                                   "before the request was sent");
            }
            settings.totalTimeout = std::min(settings.totalTimeout, left);
        }
        settings.bypassProxy = rules.bypassProxy;
        settings.sendAtMostOnce = !detail::isIdempotent(request.getMethod());
        settings.collectStats = report != nullptr;
        settings.cancellation = cancellation.token();

        // No token, or an empty one, sends no credentials.
        std::string token;
        if (request.getAuthType() == HTTPRequest::AuthType::HostCredentials && m_options.tokenProvider()) {
            token = m_options.tokenProvider()().value_or(std::string());
        }
        if (!isValidHeaderValue(token)) {
            // Never echo the token: it is a secret.
            return HTTPResponse::transportFailure(
                "Invalid request: the host credentials contain a line break or NUL character");
        }
        if (!token.empty() && !rules.credentialRefusal.empty()) {
            return HTTPResponse::transportFailure(std::string(rules.credentialRefusal));
        }
        const bool generatesId = m_options.sendRequestId() &&
                                 detail::findHeader(headers, "X-Request-Id") == headers.end() &&
                                 detail::findHeader(scope.headers, "X-Request-Id") == scope.headers.end();
        HTTPRequest::Headers sent;
        if (token.empty() && scope.headers.empty() && !generatesId) {
            settings.headers = headers;
        } else {
            sent = headersToSend(headers, scope.headers, generatesId, token);
            settings.headers = sent;
        }
        if (report != nullptr) {
            if (const auto id = detail::findHeader(settings.headers, "X-Request-Id"); id != settings.headers.end()) {
                report->requestId = id->second;
            }
            if (m_logging == RequestLogging::Headers) {
                report->requestHeaders = requestHeaderText(settings.headers);
            }
        }

        HTTPResponse response = performWithRetries(request, settings, report);
        if (m_proxy.mode != detail::TransportConfig::ProxyMode::Named || settings.bypassProxy ||
            response.getCode() != 0) {
            return response;
        }
        // The proxy holds no credentials, so it can be named.
        HTTPResponse named =
            HTTPResponse::transportFailure(response.getData() + " (through the proxy http://" + m_proxy.hostPort + ")");
        if (const auto elapsed = response.getElapsed()) {
            named.setElapsed(*elapsed);
        }
        return named;
    }

    // A request ended before anything was sent, for a reason of a kind the
    // record tells.
    static HTTPResponse refused(RequestReport* report, RequestFailure kind, std::string words) {
        if (report != nullptr) {
            report->failure = kind;
        }
        return HTTPResponse::transportFailure(std::move(words));
    }

    // The request's headers with what the scopes and the client add: the
    // scopes' trace headers that the request does not set itself, a new
    // request ID, and the host's credentials in place of any Authorization.
    static HTTPRequest::Headers headersToSend(const HTTPRequest::Headers& own, const HTTPRequest::Headers& scoped,
                                              bool generatesId, const std::string& token) {
        HTTPRequest::Headers sent;
        sent.reserve(own.size() + scoped.size() + 2);
        if (token.empty()) {
            sent = own;
        } else {
            std::copy_if(own.begin(), own.end(), std::back_inserter(sent),
                         [](const auto& header) { return !detail::equalsIgnoringCase(header.first, "Authorization"); });
        }
        for (const auto& header : scoped) {
            if (detail::findHeader(own, header.first) == own.end()) {
                sent.push_back(header);
            }
        }
        if (generatesId) {
            sent.emplace_back("X-Request-Id", newRequestId());
        }
        if (!token.empty()) {
            sent.emplace_back("Authorization", "Bearer " + token);
        }
        return sent;
    }

    std::stop_token inFlightToken() {
        // Shared: requests on many threads read it at once without waiting
        // for each other; only cancelAll() writes.
        const std::shared_lock lock(m_cancelMutex);
        return m_inFlight.get_token();
    }

    // The headers as sent, the client's User-Agent first where the transports
    // add it, with the values of all but harmless ones redacted.
    std::string requestHeaderText(std::span<const HTTPRequest::Headers::value_type> headers) const {
        std::string text = "[";
        if (!m_options.userAgent().empty() && detail::findHeader(headers, "User-Agent") == headers.end()) {
            m_loggedHeaders.append(text, "User-Agent", m_options.userAgent());
        }
        for (const auto& [name, value] : headers) {
            m_loggedHeaders.append(text, name, value);
        }
        return text + "]";
    }

    // The transfer, made again as the retry policy allows.
    HTTPResponse performWithRetries(const HTTPRequest& request, const detail::TransferSettings& settings,
                                    RequestReport* report) {
        detail::RetriedTransfer outcome = detail::performWithRetries(
            m_options.retry(), request.getMethod(), settings,
            [&](const detail::TransferSettings& attempt) { return performOnConnection(request, attempt); },
            m_retryEnvironment, m_retryBudget);
        if (report != nullptr) {
            report->attempts = outcome.attempts;
            report->failure = outcome.failure;
            report->stats = outcome.stats;
            report->retryRefused = outcome.retryRefused;
        }
        return std::move(outcome.response);
    }

    // One attempt, on one of the client's connections once one is free.
    detail::TransferResult performOnConnection(const HTTPRequest& request, const detail::TransferSettings& attempt) {
        const auto asked = Clock::now();
        const auto deadline = detail::deadlineAfter(asked, attempt.totalTimeout);
        const detail::ConnectionLimit::Wait wait = m_connections.acquire(deadline, attempt.cancellation);
        const auto granted = Clock::now();
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(granted - asked);
        detail::TransferResult result;
        if (wait == detail::ConnectionLimit::Wait::Cancelled) {
            result = detail::cancelledTransfer();
        } else if (wait == detail::ConnectionLimit::Wait::TimedOut) {
            result = noConnectionInTime(attempt.totalTimeout);
        } else {
            const detail::ConnectionSlot slot(m_connections);
            if (waited < std::chrono::milliseconds(1)) {
                result = m_transport->perform(request, attempt);
            } else {
                // The wait came out of the attempt's time.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - granted);
                if (left.count() <= 0) {
                    result = noConnectionInTime(attempt.totalTimeout);
                } else {
                    detail::TransferSettings shortened = attempt;
                    shortened.totalTimeout = left;
                    result = m_transport->perform(request, shortened);
                }
            }
        }
        result.stats.connectionWait = waited;
        return result;
    }

    detail::TransferResult noConnectionInTime(std::chrono::milliseconds total) const {
        return {HTTPResponse::transportFailure(std::string(detail::timeoutWords) + ": no connection came free within " +
                                               std::to_string(total.count()) + " ms; the client has " +
                                               std::to_string(m_connections.slots()) +
                                               " (HTTPClientOptions::maxConnections)"),
                false, RequestFailure::Timeout};
    }

    // What the client decides from where a request goes, as rulesFor gives it.
    DestinationRules rulesOf(const std::string& url) const {
        const Destination destination = destinationOf(url);
        DestinationRules rules;
        rules.refusal = destination.refusal;
        // A proxy cannot reach this machine's loopback, and what is sent
        // there, credentials above all, must not leave the machine through
        // one. The bypass list is decided here too, so that every transport
        // follows it alike.
        rules.bypassProxy = destination.loopback || destination.loopbackSpelling ||
                            std::any_of(m_proxy.bypass.begin(), m_proxy.bypass.end(),
                                        [&](const BypassEntry& entry) { return entry.covers(destination); });
        // Over plain HTTP anyone on the way reads the token; only this
        // machine's loopback is not on a way.
        if (!destination.https && !(destination.http && destination.loopback) &&
            !(destination.http && m_options.allowCredentialsOverPlainHttp())) {
            rules.credentialRefusal =
                destination.http ? "Refused to send credentials over plain HTTP to a host that is not loopback: use "
                                   "https, or set HTTPClientOptions::allowCredentialsOverPlainHttp"
                                 : "Refused to send credentials to a URL that is not http or https";
        }
        return rules;
    }

    HTTPClientOptions m_options;
    ProxySettings m_proxy;
    detail::OriginCache<DestinationRules> m_origins;
    std::unique_ptr<detail::Transport> m_transport;
    RequestLogging m_logging;
    LoggedHeaders m_loggedHeaders;
    // Checked with the rest of the options, as the transport is made.
    detail::RetryBudget m_retryBudget;
    // The user information of the environment's proxy variables.
    std::vector<std::string> m_environmentSecrets = proxyVariableSecrets();
    SystemRetryEnvironment m_retryEnvironment;
    detail::ConnectionLimit m_connections;
    // What cancelAll() stops: the requests made since the last call.
    std::shared_mutex m_cancelMutex;
    std::stop_source m_inFlight;
};

HTTPClient::HTTPClient(bool keepAlive, const HTTPClientOptions& options)
    : m_impl(std::make_unique<Impl>(keepAlive, options)) {}

HTTPClient::~HTTPClient() = default;

const HTTPClientOptions& HTTPClient::options() const {
    return m_impl->options();
}

void HTTPClient::cancelAll() noexcept {
    m_impl->cancelAll();
}

void HTTPClient::queueRequest(const HTTPRequest& request) {
    // The response is complete before the callback runs, and the callback runs
    // once; an exception from the transfer leaves it uncalled.
    const HTTPResponse response = m_impl->execute(request);
    request.deliver(response);
}

void HTTPClient::whenAllRequests(const std::vector<HTTPRequest>& requests, BatchCallback callback,
                                 HTTPRequest::ExecutionType /*executionType*/) {
    std::vector<HTTPResponse> responses;
    responses.reserve(requests.size());
    for (const auto& request : requests) {
        responses.push_back(m_impl->execute(request));
        request.deliver(responses.back());
    }
    if (callback) {
        callback(responses);
    }
}

} // namespace Qelt
