#include "ProxyRules.h"

#include "HeaderFields.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Qelt::detail {

namespace {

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
    destination.bypassKey = asciiLowerCase(bare);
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

// Whether the entry covers the destination's host: an address only itself, a
// name the host itself or one under it ("example.com" covers
// "api.example.com", never "notexample.com").
bool covers(const BypassEntry& entry, const Destination& destination) {
    const std::string& host = destination.bypassKey;
    if (host.empty() || destination.hostIsName != entry.isName) {
        return false;
    }
    if (!entry.isName) {
        return host == entry.text;
    }
    const std::string& text = entry.text;
    return host == text ||
           (host.size() > text.size() && host.ends_with(text) && host[host.size() - text.size() - 1] == '.');
}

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
    return BypassEntry{asciiLowerCase(name), true};
}

} // namespace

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
            host = asciiLowerCase(view.encoded_host());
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

DestinationRules destinationRules(const std::string& url, const ProxySettings& proxy,
                                  bool allowCredentialsOverPlainHttp) {
    const Destination destination = destinationOf(url);
    DestinationRules rules;
    rules.refusal = destination.refusal;
    // A proxy cannot reach this machine's loopback, and what is sent there,
    // credentials above all, must not leave the machine through one. The
    // bypass list is decided here too, so that every transport follows it
    // alike.
    rules.bypassProxy = destination.loopback || destination.loopbackSpelling ||
                        std::any_of(proxy.bypass.begin(), proxy.bypass.end(),
                                    [&](const BypassEntry& entry) { return covers(entry, destination); });
    // Over plain HTTP anyone on the way reads the token; only this machine's
    // loopback is not on a way.
    if (!destination.https && !(destination.http && destination.loopback) &&
        !(destination.http && allowCredentialsOverPlainHttp)) {
        rules.credentialRefusal =
            destination.http ? "Refused to send credentials over plain HTTP to a host that is not loopback: use "
                               "https, or set HTTPClientOptions::allowCredentialsOverPlainHttp"
                             : "Refused to send credentials to a URL that is not http or https";
    }
    return rules;
}

} // namespace Qelt::detail
