/*
 * Keeps the options of a retry policy behind one shared pointer, which getters read and setters
 * write through the SharedSettings helpers. A setter stores its value unchecked and returns the
 * policy for chaining; checkRetryPolicy() is where a bad one is refused.
 */
#include "SharedSettings.h"

#include <Qelt/RetryPolicy.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace Qelt {

using std::chrono::milliseconds;

struct RetryPolicy::Settings {
    // Counts the first try, so 1 means no retry.
    int maxAttempts = 1;
    milliseconds initialBackoff{100};
    // Caps the doubling: from 100 ms the limits run 100, 200, 400 up to 3200, then 5000 instead of
    // 6400.
    milliseconds maxBackoff{5'000};
    std::vector<std::int32_t> retriedStatuses{408, 429, 502, 503, 504};
    int budgetTokens = 500;
    // At 5 a retry, 500 tokens pay for 100 retries if none are put back.
    int retryCost = 5;
};

int RetryPolicy::maxAttempts() const {
    return detail::readSettings(m_settings).maxAttempts;
}
RetryPolicy& RetryPolicy::setMaxAttempts(int attempts) {
    return detail::setSetting(*this, m_settings, &Settings::maxAttempts, attempts);
}

milliseconds RetryPolicy::initialBackoff() const {
    return detail::readSettings(m_settings).initialBackoff;
}
RetryPolicy& RetryPolicy::setInitialBackoff(milliseconds backoff) {
    return detail::setSetting(*this, m_settings, &Settings::initialBackoff, backoff);
}

milliseconds RetryPolicy::maxBackoff() const {
    return detail::readSettings(m_settings).maxBackoff;
}
RetryPolicy& RetryPolicy::setMaxBackoff(milliseconds backoff) {
    return detail::setSetting(*this, m_settings, &Settings::maxBackoff, backoff);
}

// The reference points into the settings, so don't hold it across a later setter call.
const std::vector<std::int32_t>& RetryPolicy::retriedStatuses() const {
    return detail::readSettings(m_settings).retriedStatuses;
}
// Replaces the whole list, defaults included.
RetryPolicy& RetryPolicy::setRetriedStatuses(std::vector<std::int32_t> statuses) {
    return detail::setSetting(*this, m_settings, &Settings::retriedStatuses, std::move(statuses));
}

int RetryPolicy::budgetTokens() const {
    return detail::readSettings(m_settings).budgetTokens;
}
RetryPolicy& RetryPolicy::setBudgetTokens(int tokens) {
    return detail::setSetting(*this, m_settings, &Settings::budgetTokens, tokens);
}

int RetryPolicy::retryCost() const {
    return detail::readSettings(m_settings).retryCost;
}
RetryPolicy& RetryPolicy::setRetryCost(int tokens) {
    return detail::setSetting(*this, m_settings, &Settings::retryCost, tokens);
}

} // namespace Qelt
