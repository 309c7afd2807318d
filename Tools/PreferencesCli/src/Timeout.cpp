#include "Timeout.h"

#include <BrisvaneTools/UsageErrors.h>

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace BrisvanePrefsCli {

std::optional<std::uint32_t> timeoutIn(std::string_view text) {
    std::uint32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // Each test stops something else: "5000000000" overflows and sets error, "250ms" stops at the
    // m before end, and "0" reads well but is below 1. A sign or leading space fails in
    // from_chars.
    if (error != std::errc() || at != end || value < 1 || value > kMaxTimeoutMs) {
        return std::nullopt;
    }
    return value;
}

CLI::Validator timeoutCheck(const std::string& name) {
    return BrisvaneTools::usageCheck([name](const std::string& text) {
        if (!timeoutIn(text)) {
            throw std::invalid_argument(name + " must be a whole number of milliseconds from 1 to " +
                                        std::to_string(kMaxTimeoutMs) + ", not '" + text + "'");
        }
        // The text passes unchanged; the number is read from it later by timeoutIn.
        return text;
    });
}

} // namespace BrisvanePrefsCli
