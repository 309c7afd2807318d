#include "SharedSettings.h"

#include <Qelt/RetryPolicy.h>

#include <chrono>

namespace Qelt {

using std::chrono::milliseconds;

struct RetryPolicy::Settings {
    int maxAttempts = 1;
    milliseconds initialBackoff{100};
    milliseconds maxBackoff{5'000};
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

} // namespace Qelt
