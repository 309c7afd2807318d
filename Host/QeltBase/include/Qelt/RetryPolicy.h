/// @file
/// How often, and after how long a wait, an HTTPClient tries a request again.
#pragma once

#include <Qelt/QeltBaseExport.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace Qelt {

/// How often, and after how long a wait, the client tries a request again.
///
/// Off by default (one attempt). Another attempt is made only for GET, PUT and
/// DELETE, never POST, and only when the attempt before it ended with one of
/// retriedStatuses() (408, 429, 502, 503 and 504 by default), or with a
/// transport failure that came
/// before any byte of an answer (the host not resolved, the connection refused
/// or its attempt timed out, the connection closed or reset before the server
/// said anything). Never after part of an answer (a body cut short, bad
/// framing, a body over the cap) nor for any other status. Every attempt and
/// wait stays within the request's total timeout; the caller gets the last
/// attempt's response.
///
/// Every retry also draws on one budget per client, shared by its threads
/// (budgetTokens(), retryCost()), so that a service failing for everyone gets
/// a bounded number of retries on top of its load rather than maxAttempts()
/// times it. A retry the budget refuses is not made: the call ends with the
/// attempt it has, and RequestRecord::retryRefused() says so.
///
/// Apart from this policy, libcurl sends a request once more, on a new
/// connection, when a kept-alive connection that it reused is closed as the
/// request arrives, before any byte of an answer; so a GET, PUT or DELETE can
/// reach a server twice for one attempt. A POST always goes on a new
/// connection and never reaches a server twice. WinHTTP sends nothing again.
///
/// Each setting has a getter and a setter; setters return the policy, so that
/// they chain:
/// @code
/// options.setRetry(Qelt::RetryPolicy().setMaxAttempts(3).setInitialBackoff(std::chrono::milliseconds(50)));
/// @endcode
/// The values are checked when a client is built with them. Copies share
/// their settings until one of them is changed, so copying costs no
/// allocation. The settings live behind one pointer, so that later releases
/// add settings without changing the size or layout of the class.
class QELTBASE_API RetryPolicy {
public:
    /// One attempt, no retry; the other settings at their defaults.
    RetryPolicy() noexcept = default;

    /// At most this many attempts per request. Default 1: one attempt, no
    /// retry. The client refuses less than 1 or more than 10
    /// (std::invalid_argument).
    int maxAttempts() const;
    /// Sets maxAttempts().
    RetryPolicy& setMaxAttempts(int attempts);

    /// Default 100 ms. Before attempt n + 1 the client waits a uniformly random
    /// time in [0, min(maxBackoff, initialBackoff * 2^(n-1))] ("full jitter",
    /// so that many clients that failed together do not come back together).
    /// The client refuses a negative value or one above maxBackoff()
    /// (std::invalid_argument).
    std::chrono::milliseconds initialBackoff() const;
    /// Sets initialBackoff().
    RetryPolicy& setInitialBackoff(std::chrono::milliseconds backoff);

    /// Default 5 s. The longest wait between attempts, also for a server's
    /// Retry-After (seconds or an HTTP date) on a retried status, which is
    /// waited instead of the random time. The client refuses a negative
    /// value or one over an hour (std::invalid_argument).
    std::chrono::milliseconds maxBackoff() const;
    /// Sets maxBackoff().
    RetryPolicy& setMaxBackoff(std::chrono::milliseconds backoff);

    /// The statuses after which an attempt is made again. Default 408, 429,
    /// 502, 503 and 504: a timeout, too many requests, or a gateway or service
    /// unavailable, each of which says the service may answer another time.
    /// The client refuses a status outside 400 to 599 (std::invalid_argument).
    const std::vector<std::int32_t>& retriedStatuses() const;
    /// Sets retriedStatuses(); empty retries transport failures only.
    RetryPolicy& setRetriedStatuses(std::vector<std::int32_t> statuses);

    /// The most tokens the client's retry budget holds, and what it starts
    /// with; default 500. Each retry takes retryCost() tokens and each request
    /// that ends without needing one puts one back, up to this. With the
    /// defaults, a service that fails for every caller gets at most 100
    /// retries until requests succeed again, whatever the number of threads,
    /// while an occasional failure among successes is always retried. The
    /// client refuses less than 0 (std::invalid_argument); 0 allows no retry.
    int budgetTokens() const;
    /// Sets budgetTokens().
    RetryPolicy& setBudgetTokens(int tokens);

    /// The tokens one retry takes from the budget; default 5. The client
    /// refuses less than 1 (std::invalid_argument).
    int retryCost() const;
    /// Sets retryCost().
    RetryPolicy& setRetryCost(int tokens);

private:
    struct Settings;
    // Null while every setting has its default.
    std::shared_ptr<Settings> m_settings;
};

} // namespace Qelt
