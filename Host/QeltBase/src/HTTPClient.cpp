#include "HeaderFields.h"
#include "Transport.h"

#include <Qelt/HTTPClient.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>
#include <string_view>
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
            return m_transport->perform(request, settings);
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
        return m_transport->perform(request, settings);
    }

private:
    HTTPClientOptions m_options;
    std::unique_ptr<detail::Transport> m_transport;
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
