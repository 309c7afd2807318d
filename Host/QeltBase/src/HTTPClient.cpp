#include "HeaderFields.h"
#include "Transport.h"

#include <Qelt/HTTPClient.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace Qelt {

IHTTPClient::~IHTTPClient() = default;

namespace {

// RFC 9110 token characters: anything else in a header name could change how
// the request is framed or read.
bool isTokenChar(unsigned char c) {
    if (std::isalnum(c) != 0) {
        return c < 0x80;
    }
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidHeaderName(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// CR, LF or NUL in a header value would split the request.
bool isValidHeaderValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A URL is sent on the request line: no spaces or control characters.
bool isValidUrl(const std::string& url) {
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
};

// Read with a URL parser rather than by prefix, so that neither a host such as
// 127.0.0.1.example.com nor userinfo such as http://127.0.0.1@example.com
// passes for loopback. A host in any other spelling (127.1, a trailing dot,
// percent-encoding) is not taken for loopback: at worst that refuses a
// request the host meant, never the other way round.
Destination destinationOf(const std::string& url) {
    Destination destination;
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return destination;
    }
    const boost::urls::url_view& view = *parsed;
    destination.https = view.scheme_id() == boost::urls::scheme::https;
    destination.http = view.scheme_id() == boost::urls::scheme::http;
    // After an authority the path is empty or starts with "/". Boost.URL 1.81
    // reads "127.0.0.1.example.com" as the address 127.0.0.1 followed by a
    // path ".example.com", which is no URI at all: such a host is not taken
    // for loopback.
    const auto path = view.encoded_path();
    if (!view.has_authority() || (!path.empty() && path.front() != '/')) {
        return destination;
    }
    switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
        destination.loopback = view.host_ipv4_address().is_loopback();
        break;
    case boost::urls::host_type::ipv6:
        destination.loopback = view.host_ipv6_address().is_loopback();
        break;
    case boost::urls::host_type::name:
        destination.loopback = detail::equalsIgnoringCase(view.encoded_host(), "localhost");
        break;
    default:
        break;
    }
    return destination;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// More attempts than this would only add load to a service that is already
// failing; the total timeout bounds them in any case.
constexpr int mostAttempts = 10;
// Beyond any wait a synchronous caller could want, and far from overflowing
// when doubled once per attempt.
constexpr milliseconds longestBackoff = std::chrono::hours(1);

void checkRetryPolicy(const RetryPolicy& retry) {
    if (retry.maxAttempts < 1 || retry.maxAttempts > mostAttempts) {
        throw std::invalid_argument("HTTPClientOptions::retry.maxAttempts must be from 1 to " +
                                    std::to_string(mostAttempts));
    }
    if (retry.initialBackoff.count() < 0 || retry.maxBackoff.count() < 0) {
        throw std::invalid_argument("HTTPClientOptions::retry backoffs must not be negative");
    }
    if (retry.initialBackoff > retry.maxBackoff) {
        throw std::invalid_argument("HTTPClientOptions::retry.initialBackoff must not exceed maxBackoff");
    }
    if (retry.maxBackoff > longestBackoff) {
        throw std::invalid_argument("HTTPClientOptions::retry.maxBackoff must not exceed one hour");
    }
}

// Methods whose request, made twice, leaves the service as made once.
bool isIdempotent(HTTPRequest::Method method) {
    return method == HTTPRequest::Method::Get || method == HTTPRequest::Method::Put ||
           method == HTTPRequest::Method::Delete;
}

// Statuses that say the service, or a gateway before it, may answer another
// time: a timeout, too many requests, or a gateway or service unavailable.
bool isPassingStatus(std::int32_t status) {
    return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// The wait that the answer's Retry-After asks for, at most cap: delay-seconds
// or an HTTP date still to come. Nothing for no header, a date already past
// or anything else, which leaves the wait to the backoff.
std::optional<milliseconds> retryAfter(const HTTPResponse& response, milliseconds cap) {
    const std::optional<std::string> header = response.getHeader("Retry-After");
    if (!header) {
        return std::nullopt;
    }
    const std::string_view value = detail::trim(*header);
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // More seconds than 64 bits hold is still a wait: the longest allowed.
        const auto capSeconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(cap).count());
        if (error != std::errc() || seconds >= capSeconds) {
            return cap;
        }
        return std::min<milliseconds>(cap, std::chrono::seconds(seconds));
    }
    const auto date = detail::parseHttpDate(value);
    if (!date) {
        return std::nullopt;
    }
    const auto ahead = *date - std::chrono::system_clock::now();
    if (ahead <= std::chrono::system_clock::duration::zero()) {
        return std::nullopt;
    }
    return std::min(cap, std::chrono::ceil<milliseconds>(ahead));
}

// The longest random wait before the attempt after attemptsMade:
// min(maxBackoff, initialBackoff * 2^(attemptsMade - 1)).
milliseconds backoffLimit(const RetryPolicy& retry, int attemptsMade) {
    milliseconds limit = retry.initialBackoff;
    for (int made = 1; made < attemptsMade && limit < retry.maxBackoff; ++made) {
        limit *= 2;
    }
    return std::min(limit, retry.maxBackoff);
}

// start + total, saturated: the longest total a host may give would overflow
// the clock's ticks.
Clock::time_point deadlineAfter(Clock::time_point start, milliseconds total) {
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start);
    return total >= room ? Clock::time_point::max() : start + total;
}

// Uniformly random waits for many threads at once: one generator, drawn from
// under a lock that is held for the draw only.
class Jitter {
public:
    Jitter() : m_engine(seed()) {}

    milliseconds upTo(milliseconds limit) {
        if (limit <= milliseconds::zero()) {
            return milliseconds::zero();
        }
        std::uniform_int_distribution<milliseconds::rep> distribution(0, limit.count());
        const std::lock_guard lock(m_mutex);
        return milliseconds(distribution(m_engine));
    }

private:
    // Each client draws its own sequence, so clients in many processes that
    // failed together do not wait alike.
    static std::mt19937_64 seed() {
        std::random_device device;
        std::seed_seq sequence{device(), device(), device(), device()};
        return std::mt19937_64(sequence);
    }

    std::mutex m_mutex;
    std::mt19937_64 m_engine;
};

detail::TransportConfig transportConfig(bool keepAlive, const HTTPClientOptions& options) {
    if (!isValidHeaderValue(options.userAgent)) {
        throw std::invalid_argument("HTTPClientOptions::userAgent contains CR, LF or NUL");
    }
    // Zero or less would mean "no limit" or a library default to a transport:
    // neither is what a caller who wrote it could have meant to rely on.
    if (options.connectTimeout.count() <= 0) {
        throw std::invalid_argument("HTTPClientOptions::connectTimeout must be positive");
    }
    if (options.totalTimeout.count() <= 0) {
        throw std::invalid_argument("HTTPClientOptions::totalTimeout must be positive");
    }
    checkRetryPolicy(options.retry);
    detail::TransportConfig config;
    config.keepAlive = keepAlive;
    config.connectTimeout = options.connectTimeout;
    config.maxResponseBytes = options.maxResponseBytes;
    config.caBundlePath = options.caBundlePath;
    config.userAgent = options.userAgent;
    return config;
}

} // namespace

class HTTPClient::Impl {
public:
    Impl(bool keepAlive, HTTPClientOptions options)
        : m_options(std::move(options)),
          m_transport(detail::makePlatformTransport(transportConfig(keepAlive, m_options))) {}

    const HTTPClientOptions& options() const { return m_options; }

    HTTPResponse execute(const HTTPRequest& request) {
        if (!isValidUrl(request.getURL())) {
            return HTTPResponse::transportFailure("Invalid request: the URL contains a space or a control character");
        }
        const Destination destination = destinationOf(request.getURL());
        detail::TransferSettings settings;
        settings.totalTimeout =
            request.timeoutMs != 0 ? std::chrono::milliseconds(request.timeoutMs) : m_options.totalTimeout;
        // A proxy cannot reach this machine's loopback, and what is sent there,
        // credentials above all, must not leave the machine through one.
        settings.bypassProxy = destination.loopback;

        // No token, or an empty one, sends no credentials.
        std::string token;
        if (request.getAuthType() == HTTPRequest::AuthType::HostCredentials && m_options.tokenProvider) {
            token = m_options.tokenProvider().value_or(std::string());
        }
        if (!isValidHeaderValue(token)) {
            // Never echo the token: it is a secret.
            return HTTPResponse::transportFailure(
                "Invalid request: the host credentials contain a line break or NUL character");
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
        if (token.empty()) {
            settings.headers = headers;
            return performWithRetries(request, settings);
        }
        // Over plain HTTP anyone on the way reads the token; only this
        // machine's loopback is not on a way.
        if (!destination.https && !(destination.http && destination.loopback) &&
            !(destination.http && m_options.allowCredentialsOverPlainHttp)) {
            if (destination.http) {
                return HTTPResponse::transportFailure(
                    "Refused to send credentials over plain HTTP to a host that is not loopback: use https, or set "
                    "HTTPClientOptions::allowCredentialsOverPlainHttp");
            }
            return HTTPResponse::transportFailure("Refused to send credentials to a URL that is not http or https");
        }

        // The host's credentials take the place of any set on the request.
        HTTPRequest::Headers withCredentials;
        withCredentials.reserve(headers.size() + 1);
        std::copy_if(headers.begin(), headers.end(), std::back_inserter(withCredentials),
                     [](const auto& header) { return !detail::equalsIgnoringCase(header.first, "Authorization"); });
        withCredentials.emplace_back("Authorization", "Bearer " + token);
        settings.headers = withCredentials;
        return performWithRetries(request, settings);
    }

private:
    // Makes the transfer, and again while the retry policy allows and the
    // outcome was a passing fault, all within the request's total timeout;
    // each attempt gets what is left of it. A wait that would end past it is
    // not taken. The last attempt's response is the outcome.
    HTTPResponse performWithRetries(const HTTPRequest& request, detail::TransferSettings settings) {
        const RetryPolicy& retry = m_options.retry;
        const int attempts = isIdempotent(request.getMethod()) ? retry.maxAttempts : 1;
        const Clock::time_point deadline = deadlineAfter(Clock::now(), settings.totalTimeout);
        for (int made = 1;; ++made) {
            detail::TransferResult result = m_transport->perform(request, settings);
            const std::int32_t status = result.response.getCode();
            if (made >= attempts || !(result.failedBeforeAnswer || isPassingStatus(status))) {
                return std::move(result.response);
            }
            std::optional<milliseconds> wait;
            if (status != 0) {
                wait = retryAfter(result.response, retry.maxBackoff);
            }
            if (!wait) {
                wait = m_jitter.upTo(backoffLimit(retry, made));
            }
            if (*wait >= deadline - Clock::now()) {
                return std::move(result.response);
            }
            std::this_thread::sleep_for(*wait);
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left <= milliseconds::zero()) {
                return std::move(result.response);
            }
            settings.totalTimeout = left;
        }
    }

    HTTPClientOptions m_options;
    std::unique_ptr<detail::Transport> m_transport;
    Jitter m_jitter;
};

HTTPClient::HTTPClient(bool keepAlive, HTTPClientOptions options)
    : m_impl(std::make_unique<Impl>(keepAlive, std::move(options))) {}

HTTPClient::~HTTPClient() = default;

const HTTPClientOptions& HTTPClient::options() const {
    return m_impl->options();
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
