#include "ConnectionLimit.h"
#include "HeaderFields.h"
#include "OriginCache.h"
#include "ProxyRules.h"
#include "Redaction.h"
#include "RequestLog.h"
#include "RetryLoop.h"
#include "ScopeAccess.h"
#include "Transport.h"

#include <Qelt/AppLogMgr.h>
#include <Qelt/HTTPClient.h>
#include <Qelt/TraceContext.h>

#include <algorithm>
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

// A URL is sent on the request line: no spaces or control characters.
bool isValidUrl(std::string_view url) {
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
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

detail::TransportConfig transportConfig(bool keepAlive, const HTTPClientOptions& options,
                                        const detail::ProxySettings& proxy) {
    if (!detail::isValidHeaderValue(options.userAgent())) {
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
        : m_options(std::move(options)), m_proxy(detail::proxySettings(m_options)),
          m_transport(detail::makePlatformTransport(transportConfig(keepAlive, m_options, m_proxy))),
          m_logging(detail::requestLoggingOf(m_options)), m_loggedHeaders(m_options.logAllowedHeaders()),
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
        detail::RequestReport report;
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
    void finish(const HTTPRequest& request, const HTTPResponse& response, const detail::RequestReport& report) {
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
            AppLogMgr::get().appLog(
                AppLogInforTypes::Info,
                detail::logEntry(request, response, record, report,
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
    HTTPResponse send(const HTTPRequest& request, detail::RequestReport* report) {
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
        const detail::DestinationRules rules =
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
            if (!detail::isValidHeaderName(name) || !detail::isValidHeaderValue(value)) {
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
        if (!detail::isValidHeaderValue(token)) {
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
    static HTTPResponse refused(detail::RequestReport* report, RequestFailure kind, std::string words) {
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
                                    detail::RequestReport* report) {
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
    detail::DestinationRules rulesOf(const std::string& url) const {
        return detail::destinationRules(url, m_proxy, m_options.allowCredentialsOverPlainHttp());
    }

    HTTPClientOptions m_options;
    detail::ProxySettings m_proxy;
    detail::OriginCache<detail::DestinationRules> m_origins;
    std::unique_ptr<detail::Transport> m_transport;
    RequestLogging m_logging;
    detail::LoggedHeaders m_loggedHeaders;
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
