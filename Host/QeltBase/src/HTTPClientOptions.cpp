#include "SharedSettings.h"

#include <Qelt/HTTPClientOptions.h>
#include <Qelt/QeltBaseVersion.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Qelt {

using std::chrono::milliseconds;

namespace {

// The platform the library was built for, as the User-Agent's comment names
// it, so that a service can tell its clients' platforms apart.
constexpr std::string_view systemName() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__linux__)
    return "Linux";
#elif defined(__APPLE__)
    return "macOS";
#else
    return "unknown";
#endif
}

constexpr std::string_view processorName() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#else
    return "unknown";
#endif
}

std::string defaultUserAgent() {
    std::string agent = "QeltHTTPClient/" QELTBASE_VERSION_STRING " (";
    agent.append(systemName()).append(" ").append(processorName()).append(")");
    return agent;
}

} // namespace

struct HTTPClientOptions::Settings {
    milliseconds connectTimeout{10'000};
    milliseconds totalTimeout{30'000};
    std::size_t maxResponseBytes = std::size_t{8} * 1024 * 1024;
    std::size_t maxRequestBytes = std::size_t{8} * 1024 * 1024;
    std::string caBundlePath;
    TokenProvider tokenProvider;
    bool allowCredentialsOverPlainHttp = false;
    std::string userAgent = defaultUserAgent();
    std::optional<std::string> proxy;
    std::vector<std::string> proxyBypass;
    RetryPolicy retry;
    std::size_t maxConnections = 64;
    bool allowHttp2 = false;
    bool acceptCompression = false;
    bool sendRequestId = false;
    std::optional<RequestLogging> requestLogging;
    std::vector<std::string> logAllowedHeaders;
    RequestObserver onRequestFinished;
};

milliseconds HTTPClientOptions::connectTimeout() const {
    return detail::readSettings(m_settings).connectTimeout;
}
HTTPClientOptions& HTTPClientOptions::setConnectTimeout(milliseconds timeout) {
    return detail::setSetting(*this, m_settings, &Settings::connectTimeout, timeout);
}

milliseconds HTTPClientOptions::totalTimeout() const {
    return detail::readSettings(m_settings).totalTimeout;
}
HTTPClientOptions& HTTPClientOptions::setTotalTimeout(milliseconds timeout) {
    return detail::setSetting(*this, m_settings, &Settings::totalTimeout, timeout);
}

std::size_t HTTPClientOptions::maxResponseBytes() const {
    return detail::readSettings(m_settings).maxResponseBytes;
}
HTTPClientOptions& HTTPClientOptions::setMaxResponseBytes(std::size_t bytes) {
    return detail::setSetting(*this, m_settings, &Settings::maxResponseBytes, bytes);
}

std::size_t HTTPClientOptions::maxRequestBytes() const {
    return detail::readSettings(m_settings).maxRequestBytes;
}
HTTPClientOptions& HTTPClientOptions::setMaxRequestBytes(std::size_t bytes) {
    return detail::setSetting(*this, m_settings, &Settings::maxRequestBytes, bytes);
}

const std::string& HTTPClientOptions::caBundlePath() const {
    return detail::readSettings(m_settings).caBundlePath;
}
HTTPClientOptions& HTTPClientOptions::setCaBundlePath(std::string path) {
    return detail::setSetting(*this, m_settings, &Settings::caBundlePath, std::move(path));
}

const HTTPClientOptions::TokenProvider& HTTPClientOptions::tokenProvider() const {
    return detail::readSettings(m_settings).tokenProvider;
}
HTTPClientOptions& HTTPClientOptions::setTokenProvider(TokenProvider provider) {
    return detail::setSetting(*this, m_settings, &Settings::tokenProvider, std::move(provider));
}

bool HTTPClientOptions::allowCredentialsOverPlainHttp() const {
    return detail::readSettings(m_settings).allowCredentialsOverPlainHttp;
}
HTTPClientOptions& HTTPClientOptions::setAllowCredentialsOverPlainHttp(bool allow) {
    return detail::setSetting(*this, m_settings, &Settings::allowCredentialsOverPlainHttp, allow);
}

const std::string& HTTPClientOptions::userAgent() const {
    return detail::readSettings(m_settings).userAgent;
}
HTTPClientOptions& HTTPClientOptions::setUserAgent(std::string userAgent) {
    return detail::setSetting(*this, m_settings, &Settings::userAgent, std::move(userAgent));
}

const std::optional<std::string>& HTTPClientOptions::proxy() const {
    return detail::readSettings(m_settings).proxy;
}
HTTPClientOptions& HTTPClientOptions::setProxy(std::optional<std::string> proxy) {
    return detail::setSetting(*this, m_settings, &Settings::proxy, std::move(proxy));
}

const std::vector<std::string>& HTTPClientOptions::proxyBypass() const {
    return detail::readSettings(m_settings).proxyBypass;
}
HTTPClientOptions& HTTPClientOptions::setProxyBypass(std::vector<std::string> hosts) {
    return detail::setSetting(*this, m_settings, &Settings::proxyBypass, std::move(hosts));
}

const RetryPolicy& HTTPClientOptions::retry() const {
    return detail::readSettings(m_settings).retry;
}
HTTPClientOptions& HTTPClientOptions::setRetry(RetryPolicy retry) {
    return detail::setSetting(*this, m_settings, &Settings::retry, std::move(retry));
}

std::size_t HTTPClientOptions::maxConnections() const {
    return detail::readSettings(m_settings).maxConnections;
}
HTTPClientOptions& HTTPClientOptions::setMaxConnections(std::size_t connections) {
    return detail::setSetting(*this, m_settings, &Settings::maxConnections, connections);
}

bool HTTPClientOptions::acceptCompression() const {
    return detail::readSettings(m_settings).acceptCompression;
}
HTTPClientOptions& HTTPClientOptions::setAcceptCompression(bool accept) {
    return detail::setSetting(*this, m_settings, &Settings::acceptCompression, accept);
}

bool HTTPClientOptions::allowHttp2() const {
    return detail::readSettings(m_settings).allowHttp2;
}
HTTPClientOptions& HTTPClientOptions::setAllowHttp2(bool allow) {
    return detail::setSetting(*this, m_settings, &Settings::allowHttp2, allow);
}

bool HTTPClientOptions::sendRequestId() const {
    return detail::readSettings(m_settings).sendRequestId;
}
HTTPClientOptions& HTTPClientOptions::setSendRequestId(bool send) {
    return detail::setSetting(*this, m_settings, &Settings::sendRequestId, send);
}

std::optional<RequestLogging> HTTPClientOptions::requestLogging() const {
    return detail::readSettings(m_settings).requestLogging;
}
HTTPClientOptions& HTTPClientOptions::setRequestLogging(std::optional<RequestLogging> logging) {
    return detail::setSetting(*this, m_settings, &Settings::requestLogging, logging);
}

const std::vector<std::string>& HTTPClientOptions::logAllowedHeaders() const {
    return detail::readSettings(m_settings).logAllowedHeaders;
}
HTTPClientOptions& HTTPClientOptions::setLogAllowedHeaders(std::vector<std::string> names) {
    return detail::setSetting(*this, m_settings, &Settings::logAllowedHeaders, std::move(names));
}

const HTTPClientOptions::RequestObserver& HTTPClientOptions::onRequestFinished() const {
    return detail::readSettings(m_settings).onRequestFinished;
}
HTTPClientOptions& HTTPClientOptions::setOnRequestFinished(RequestObserver observer) {
    return detail::setSetting(*this, m_settings, &Settings::onRequestFinished, std::move(observer));
}

} // namespace Qelt
