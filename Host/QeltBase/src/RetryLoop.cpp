#include "RetryLoop.h"

#include "HeaderFields.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace Qelt::detail {

using std::chrono::milliseconds;

void checkRetryPolicy(const RetryPolicy& retry) {
    if (retry.maxAttempts() < 1 || retry.maxAttempts() > mostAttempts) {
        throw std::invalid_argument("HTTPClientOptions::retry.maxAttempts must be from 1 to " +
                                    std::to_string(mostAttempts));
    }
    if (retry.initialBackoff().count() < 0 || retry.maxBackoff().count() < 0) {
        throw std::invalid_argument("HTTPClientOptions::retry backoffs must not be negative");
    }
    if (retry.initialBackoff() > retry.maxBackoff()) {
        throw std::invalid_argument("HTTPClientOptions::retry.initialBackoff must not exceed maxBackoff");
    }
    if (retry.maxBackoff() > longestBackoff) {
        throw std::invalid_argument("HTTPClientOptions::retry.maxBackoff must not exceed one hour");
    }
    if (std::any_of(retry.retriedStatuses().begin(), retry.retriedStatuses().end(),
                    [](std::int32_t status) { return status < 400 || status > 599; })) {
        throw std::invalid_argument("HTTPClientOptions::retry.retriedStatuses must be from 400 to 599");
    }
    if (retry.budgetTokens() < 0) {
        throw std::invalid_argument("HTTPClientOptions::retry.budgetTokens must not be negative");
    }
    if (retry.retryCost() < 1) {
        throw std::invalid_argument("HTTPClientOptions::retry.retryCost must be at least 1");
    }
}

bool isIdempotent(HTTPRequest::Method method) {
    return method == HTTPRequest::Method::Get || method == HTTPRequest::Method::Put ||
           method == HTTPRequest::Method::Delete;
}

bool isPassingStatus(const RetryPolicy& retry, std::int32_t status) {
    const std::vector<std::int32_t>& statuses = retry.retriedStatuses();
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

bool RetryBudget::withdraw() noexcept {
    int tokens = m_tokens.load();
    while (tokens >= m_cost) {
        if (m_tokens.compare_exchange_weak(tokens, tokens - m_cost)) {
            return true;
        }
    }
    return false;
}

void RetryBudget::deposit() noexcept {
    int tokens = m_tokens.load();
    while (tokens < m_capacity && !m_tokens.compare_exchange_weak(tokens, tokens + 1)) {
    }
}

milliseconds backoffLimit(const RetryPolicy& retry, int attemptsMade) {
    milliseconds limit = retry.initialBackoff();
    for (int made = 1; made < attemptsMade && limit < retry.maxBackoff(); ++made) {
        limit *= 2;
    }
    return std::min(limit, retry.maxBackoff());
}

// Returns nothing when the header is missing, unreadable or names a time already past, so the
// caller falls back to its own backoff. "0" is a real answer and means no wait.
std::optional<milliseconds> retryAfter(const HTTPResponse& response, milliseconds cap, RetryEnvironment& environment) {
    const std::optional<std::string> header = response.getHeader("Retry-After");
    if (!header) {
        return std::nullopt;
    }
    const std::string_view value = trim(*header);
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // More seconds than 64 bits hold is still a wait: the longest allowed.
        const auto capSeconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(cap).count());
        // Compared as whole seconds before the conversion to a duration, which a huge count could
        // overflow. A cap of 1500 ms rounds up to 2 s, so "1" gives 1000 ms and "2" gives the cap.
        if (error != std::errc() || seconds >= capSeconds) {
            return cap;
        }
        return std::min<milliseconds>(cap, std::chrono::seconds(seconds));
    }
    const auto date = environment.readHttpDate(value);
    if (!date) {
        return std::nullopt;
    }
    const auto ahead = *date - environment.wallNow();
    if (ahead <= std::chrono::system_clock::duration::zero()) {
        return std::nullopt;
    }
    // Rounded up so that the wait does not end just before the date.
    return std::min(cap, std::chrono::ceil<milliseconds>(ahead));
}

namespace {

// Each client draws its own sequence, so clients in many processes that
// failed together do not wait alike.
std::mt19937_64 seededEngine() {
    std::random_device device;
    std::seed_seq sequence{device(), device(), device(), device()};
    return std::mt19937_64(sequence);
}

} // namespace

Jitter::Jitter() : m_engine(seededEngine()) {}

// Both ends are possible results, 0 and the limit itself. The lock covers the draw because each
// one changes the engine's state.
milliseconds Jitter::upTo(milliseconds limit) {
    if (limit <= milliseconds::zero()) {
        return milliseconds::zero();
    }
    std::uniform_int_distribution<milliseconds::rep> distribution(0, limit.count());
    const std::lock_guard lock(m_mutex);
    return milliseconds(distribution(m_engine));
}

RetriedTransfer performWithRetries(const RetryPolicy& retry, HTTPRequest::Method method, TransferSettings settings,
                                   const Attempt& attempt, RetryEnvironment& environment, RetryBudget& budget) {
    const int attempts = isIdempotent(method) ? retry.maxAttempts() : 1;
    const auto deadline = deadlineAfter(environment.now(), settings.totalTimeout);
    RetriedTransfer outcome;
    for (int made = 1;; ++made) {
        TransferResult result = attempt(settings);
        outcome.attempts = made;
        outcome.failure = result.failure;
        outcome.stats.bytesSent += result.stats.bytesSent;
        outcome.stats.bytesReceived += result.stats.bytesReceived;
        outcome.stats.connectTime += result.stats.connectTime;
        outcome.stats.connectionWait += result.stats.connectionWait;
        outcome.response = std::move(result.response);
        const std::int32_t status = outcome.response.getCode();
        const bool passing = result.failedBeforeAnswer || isPassingStatus(retry, status);
        if (!passing && made == 1 && attempts > 1) {
            // A request that needed no retry earns the budget a token back.
            budget.deposit();
        }
        if (made >= attempts || result.failure == RequestFailure::Cancelled || !passing) {
            return outcome;
        }
        std::optional<milliseconds> wait;
        if (status != 0) {
            wait = retryAfter(outcome.response, retry.maxBackoff(), environment);
        }
        if (!wait) {
            wait = environment.jitter(backoffLimit(retry, made));
        }
        if (*wait >= deadline - environment.now()) {
            return outcome;
        }
        if (!budget.withdraw()) {
            outcome.retryRefused = true;
            return outcome;
        }
        environment.sleep(*wait, settings.cancellation);
        if (settings.cancellation.stop_requested()) {
            TransferResult cancelled = cancelledTransfer();
            outcome.response = std::move(cancelled.response);
            outcome.failure = cancelled.failure;
            return outcome;
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - environment.now());
        if (left <= milliseconds::zero()) {
            return outcome;
        }
        settings.totalTimeout = left;
    }
}

} // namespace Qelt::detail
