#pragma once

#include "Transport.h"

#include <Qelt/HTTPClient.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string_view>

namespace Qelt::detail {

// More attempts than this would only add load to a service that is already
// failing; the total timeout bounds them in any case.
inline constexpr int mostAttempts = 10;
// Beyond any wait a synchronous caller could want, and far from overflowing
// when doubled once per attempt.
inline constexpr std::chrono::milliseconds longestBackoff = std::chrono::hours(1);

// Throws std::invalid_argument, naming the option, for a policy the client
// refuses.
void checkRetryPolicy(const RetryPolicy& retry);

// Methods whose request, made twice, leaves the service as made once.
bool isIdempotent(HTTPRequest::Method method);

// Whether the policy makes another attempt after this status.
bool isPassingStatus(const RetryPolicy& retry, std::int32_t status);

// The retry budget of one client, shared by its threads: a retry takes the
// policy's cost in tokens, a request that needed none puts one back, up to
// the capacity. Lock-free.
class RetryBudget {
public:
    RetryBudget(int capacity, int cost) : m_capacity(capacity), m_cost(cost), m_tokens(capacity) {}

    // Takes one retry's tokens; false, taking none, when fewer are left.
    bool withdraw() noexcept;
    // Puts one token back, up to the capacity.
    void deposit() noexcept;

private:
    const int m_capacity;
    const int m_cost;
    std::atomic<int> m_tokens;
};

// The longest random wait before the attempt after attemptsMade:
// min(maxBackoff, initialBackoff * 2^(attemptsMade - 1)).
std::chrono::milliseconds backoffLimit(const RetryPolicy& retry, int attemptsMade);

// Where the loop reads the time, waits and draws its random waits. The
// client's reads the steady and system clocks and sleeps; a test's moves a
// clock of its own, so that no test waits. Called from many threads at once.
class RetryEnvironment {
public:
    RetryEnvironment() = default;
    RetryEnvironment(const RetryEnvironment&) = delete;
    RetryEnvironment& operator=(const RetryEnvironment&) = delete;
    RetryEnvironment(RetryEnvironment&&) = delete;
    RetryEnvironment& operator=(RetryEnvironment&&) = delete;
    virtual ~RetryEnvironment() = default;

    // What the deadline and each attempt's timeout are measured on.
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Returns early once the token is stopped.
    virtual void sleep(std::chrono::milliseconds wait, const std::stop_token& cancellation) = 0;
    // Uniformly random from zero to limit, both included.
    virtual std::chrono::milliseconds jitter(std::chrono::milliseconds limit) = 0;
    // What a Retry-After date is compared with.
    virtual std::chrono::system_clock::time_point wallNow() = 0;
    // The platform's reading of an HTTP date (parseHttpDate).
    virtual std::optional<std::chrono::system_clock::time_point> readHttpDate(std::string_view text) = 0;
};

// The wait that the answer's Retry-After asks for, at most cap: delay-seconds
// or an HTTP date still to come. Nothing for no header, a date already past
// or anything else, which leaves the wait to the backoff.
std::optional<std::chrono::milliseconds> retryAfter(const HTTPResponse& response, std::chrono::milliseconds cap,
                                                    RetryEnvironment& environment);

// Uniformly random waits for many threads at once: one generator, drawn from
// under a lock that is held for the draw only.
class Jitter {
public:
    Jitter();

    // From zero to limit, both included; zero for a limit of zero or less.
    std::chrono::milliseconds upTo(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::mt19937_64 m_engine;
};

// One transfer with these settings: the transport's perform() in the client.
using Attempt = std::function<TransferResult(const TransferSettings&)>;

// How the attempts of one request ended, and what the request log and the
// caller's hook are told of them.
struct RetriedTransfer {
    // The last attempt's.
    HTTPResponse response;
    int attempts = 0;
    // The last attempt's.
    RequestFailure failure = RequestFailure::None;
    // Summed over the attempts.
    TransferStats stats;
    // A retry that the policy allowed was not made: the budget had no
    // tokens for it.
    bool retryRefused = false;
};

// Makes the transfer, and again while the retry policy allows (idempotent
// methods only) and the outcome was a passing fault, all within
// settings.totalTimeout; each attempt gets what is left of it, in whole
// milliseconds rounded up. A wait that would end at or past the deadline is
// not taken. The wait is the answer's Retry-After (never for a transport
// failure), at most maxBackoff, else a random one up to the backoff limit.
// A cancellation (settings.cancellation) ends the wait and the request, as
// cancelledTransfer(); a cancelled attempt is never made again. Each retry
// takes its tokens from the budget first, and is not made when it has none.
RetriedTransfer performWithRetries(const RetryPolicy& retry, HTTPRequest::Method method, TransferSettings settings,
                                   const Attempt& attempt, RetryEnvironment& environment, RetryBudget& budget);

} // namespace Qelt::detail
