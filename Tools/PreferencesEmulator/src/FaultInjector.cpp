/*
 * Turns text from settings and from a request's fault header into checked values, and decides from
 * them whether a request is served, failed, dropped or delayed. Input is refused with
 * std::invalid_argument while it is parsed or set, so decide runs no range checks of its own. The
 * generator, the settings in force and the on/off flag share one mutex; decide draws its numbers
 * and copies the rest under that mutex, then works out the fault on its own copies. A header
 * instruction replaces the configured rates and latency for its request instead of adding to them.
 */
#include "FaultInjector.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace BrisvaneEmulator {

// The result points into the caller's characters, so it is valid only as long as they are. Line
// breaks stay, and text of blanks alone becomes an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

namespace {

unsigned parseWhole(std::string_view text, unsigned lowest, unsigned highest, std::string_view name) {
    // The narrowing loses nothing: parseWholeNumber returns at most highest, which is itself an
    // unsigned.
    return static_cast<unsigned>(parseWholeNumber(text, lowest, highest, name));
}

void checkRate(double rate, const char* what) {
    if (!(rate >= 0.0 && rate <= 1.0)) { // also false for NaN
        throw std::invalid_argument(std::string(what) + " must be between 0 and 1");
    }
}

// The top 53 bits as a number in [0, 1): exactly representable, so the same
// seed gives the same decisions with any standard library.
double unitInterval(std::uint64_t draw) {
    // The largest draw gives 1 - 2^-53, so a rate of 1 catches every draw and a rate of 0 catches
    // none.
    return static_cast<double>(draw >> 11U) * 0x1.0p-53;
}

std::chrono::milliseconds pick(const LatencyRange& range, std::uint64_t draw) {
    // Both ends count: 100-300 has a span of 201, and draw % 201 adds 0 to 200. Equal ends give a
    // span of 1, which adds 0. This needs max to be no less than min, as parseLatency and
    // checkFaultSettings enforce.
    const auto span = static_cast<std::uint64_t>((range.max - range.min).count()) + 1;
    return range.min + std::chrono::milliseconds(static_cast<std::int64_t>(draw % span));
}

} // namespace

std::uint64_t parseWholeNumber(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                               std::string_view name) {
    const std::string range = std::to_string(lowest) + " to " + std::to_string(highest);
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // Parsing stops at the first character that is no digit, so for "12a" at stays short of end
    // and the text is refused.
    const auto [at, error] = std::from_chars(text.data(), end, value);
    const bool digitsOnly = !text.empty() && text.front() >= '0' && text.front() <= '9';
    if (!digitsOnly || at != end || error == std::errc::invalid_argument) {
        throw std::invalid_argument(std::string(name) + " must be a whole number from " + range + ", not '" +
                                    std::string(text) + "'");
    }
    // The error must be tested beside the range: from_chars leaves value at 0 when the digits
    // overflow 64 bits, and 0 would pass where lowest is 0.
    if (error == std::errc::result_out_of_range || value < lowest || value > highest) {
        throw std::invalid_argument(std::string(name) + " must be from " + range + ", not " + std::string(text));
    }
    return value;
}

LatencyRange parseLatency(std::string_view text, std::string_view name) {
    const auto lowest = 0U;
    const auto highest = static_cast<unsigned>(maxLatency.count());
    const auto dash = text.find('-');
    LatencyRange range;
    // Without a dash, substr takes the whole text. A leading dash, as in "-5", leaves nothing
    // before it, and parseWholeNumber refuses the empty text; "1-2-3" fails on its second part,
    // "2-3".
    range.min = std::chrono::milliseconds(parseWhole(text.substr(0, dash), lowest, highest, name));
    range.max = dash == std::string_view::npos
                    ? range.min
                    : std::chrono::milliseconds(parseWhole(text.substr(dash + 1), lowest, highest, name));
    if (range.max < range.min) {
        throw std::invalid_argument(std::string(name) + " " + std::string(text) + " has its larger number first");
    }
    return range;
}

void checkFaultSettings(const FaultSettings& settings) {
    checkRate(settings.failureRate, "the failure rate");
    checkRate(settings.dropRate, "the drop rate");
    // A little slack, so that 0.7 and 0.3 add up to no more than 1.
    if (settings.failureRate + settings.dropRate > 1.0 + 1e-9) {
        throw std::invalid_argument("the failure rate and the drop rate together must not exceed 1");
    }
    if (settings.status < 400 || settings.status > 599) {
        throw std::invalid_argument("the fault status must be from 400 to 599");
    }
    if (settings.retryAfterSeconds && *settings.retryAfterSeconds > maxRetryAfterSeconds) {
        throw std::invalid_argument("Retry-After must be from 0 to " + std::to_string(maxRetryAfterSeconds));
    }
    // Only max is held against maxLatency; since min may not exceed max, that bounds min too.
    if (settings.latency.min.count() < 0 || settings.latency.max > maxLatency ||
        settings.latency.max < settings.latency.min) {
        throw std::invalid_argument("the latency must be from 0 to " + std::to_string(maxLatency.count()) +
                                    " ms, its smaller number first");
    }
}

std::string latencyText(const LatencyRange& range) {
    std::string text = std::to_string(range.min.count());
    // Equal ends shrink to one number, so "250-250" is shown as "250", which parses back to the
    // same range.
    if (range.max != range.min) {
        text += "-" + std::to_string(range.max.count());
    }
    return text;
}

std::string describe(const FaultSettings& settings) {
    // A stream prints a rate of 0.5 as "0.5", where std::to_string would give "0.500000".
    std::ostringstream text;
    text << "failure rate " << settings.failureRate << " (status " << settings.status;
    if (settings.retryAfterSeconds) {
        text << ", Retry-After " << *settings.retryAfterSeconds << " s";
    }
    text << "), drop rate " << settings.dropRate << ", latency " << latencyText(settings.latency) << " ms";
    return text.str();
}

FaultInstruction parseFaultInstruction(std::string_view text) {
    FaultInstruction instruction;
    bool none = false;
    std::vector<std::string> seen;
    std::string_view rest = text;
    // Each pass takes the text up to the next ';'. For "status=503; retry-after=2" the first item
    // is "status=503" and the second, once trimmed, "retry-after=2". The loop ends only after an
    // item with no ';' behind it, so a trailing ';' brings one more pass with an empty item, which
    // is refused, as is an empty header.
    for (;;) {
        const auto semicolon = rest.find(';');
        const std::string_view item = trimmed(rest.substr(0, semicolon));
        if (item.empty()) {
            throw std::invalid_argument("empty instruction in '" + std::string(text) +
                                        "'; expected items such as status=503, retry-after=2, latency=250, "
                                        "drop or none, separated by ';'");
        }
        const auto equals = item.find('=');
        const std::string_view name = trimmed(item.substr(0, equals));
        // An absent '=' and an empty value differ: "status" has no value and gets the hint below,
        // while "status=" has an empty one that the number parser refuses. "drop=" counts as
        // having a value.
        const std::optional<std::string_view> value =
            equals == std::string_view::npos ? std::nullopt : std::optional(trimmed(item.substr(equals + 1)));
        std::string lowered(name);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        // Names are compared in lower case, so "Drop; drop" is a repeat. Without this check the
        // later of two statuses would silently win.
        for (const std::string& earlier : seen) {
            if (earlier == lowered) {
                throw std::invalid_argument("'" + lowered + "' is given more than once");
            }
        }
        seen.push_back(lowered);

        if (lowered == "drop" || lowered == "none") {
            if (value) {
                throw std::invalid_argument("'" + lowered + "' takes no value");
            }
            if (lowered == "drop") {
                instruction.drop = true;
            } else {
                none = true;
            }
        } else if (lowered == "status" || lowered == "retry-after" || lowered == "latency") {
            if (!value) {
                std::string message = "'" + lowered + "' needs a value, as in ";
                message += lowered == "status" ? "status=503" : lowered == "latency" ? "latency=250" : "retry-after=2";
                throw std::invalid_argument(message);
            }
            if (lowered == "status") {
                instruction.status = parseWhole(*value, 400, 599, "status");
            } else if (lowered == "retry-after") {
                instruction.retryAfterSeconds = parseWhole(*value, 0, maxRetryAfterSeconds, "retry-after");
            } else {
                instruction.latency = parseLatency(*value);
            }
        } else {
            throw std::invalid_argument("unknown instruction '" + std::string(name) +
                                        "'; expected status, retry-after, latency, drop or none");
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(semicolon + 1);
    }

    // Checked after the loop so that the order of items does not matter. The names in seen are
    // distinct, so more than one means something stands beside 'none'.
    if (none && seen.size() > 1) {
        throw std::invalid_argument("'none' cannot be combined with anything else");
    }
    // A latency may still go with a drop: it delays the closing.
    if (instruction.drop && (instruction.status || instruction.retryAfterSeconds)) {
        throw std::invalid_argument("'drop' sends no answer, so it cannot be combined with status or retry-after");
    }
    if (instruction.retryAfterSeconds && !instruction.status) {
        throw std::invalid_argument("'retry-after' goes with an injected failure: add status=CODE");
    }
    // For 'none' the instruction is still at its defaults. It counts as an instruction all the
    // same, so decide serves that request without applying the configured rates.
    return instruction;
}

std::string Fault::describe() const {
    if (!injected()) {
        return {};
    }
    // Each part ends in a space, so the source can follow whichever parts are present; a mere
    // delay of 120 ms from the header reads "latency=120 (header)".
    std::string text;
    if (outcome == Outcome::Drop) {
        text = "drop ";
    } else if (outcome == Outcome::Fail) {
        text = "status=" + std::to_string(status) + " ";
        if (retryAfterSeconds) {
            text += "retry-after=" + std::to_string(*retryAfterSeconds) + " ";
        }
    }
    if (delay.count() > 0) {
        text += "latency=" + std::to_string(delay.count()) + " ";
    }
    return text + (fromHeader ? "(header)" : "(rates)");
}

FaultInjector::FaultInjector(std::uint64_t seed, const FaultSettings& settings)
    : m_seed(seed), m_random(seed), m_settings(settings) {
    // Throwing here means that no injector comes into being, so one that exists starts with
    // settings in range.
    checkFaultSettings(settings);
}

FaultSettings FaultInjector::settings() const {
    const std::lock_guard lock(m_mutex);
    return m_settings;
}

void FaultInjector::setSettings(const FaultSettings& settings) {
    // Checked before the lock and the assignment, so a refusal changes nothing and decide does not
    // wait for the check.
    checkFaultSettings(settings);
    const std::lock_guard lock(m_mutex);
    m_settings = settings;
}

bool FaultInjector::enabled() const {
    const std::lock_guard lock(m_mutex);
    return m_enabled;
}

void FaultInjector::setEnabled(bool enabled) {
    const std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

Fault FaultInjector::decide(const std::optional<FaultInstruction>& instruction) {
    std::uint64_t outcomeDraw = 0;
    std::uint64_t latencyDraw = 0;
    FaultSettings settings;
    bool enabled = true;
    {
        const std::lock_guard lock(m_mutex);
        // Both numbers are taken under one lock, so that threads cannot split a pair: the n-th
        // decision, counted from 1, gets draws 2n-1 and 2n.
        outcomeDraw = m_random();
        latencyDraw = m_random();
        settings = m_settings;
        enabled = m_enabled;
    }

    Fault fault;
    // Returning only after the draws keeps the sequence in step: decisions made while faults are
    // off use up their numbers too.
    if (!enabled) {
        return fault;
    }
    if (instruction) {
        fault.fromHeader = true;
        if (instruction->drop) {
            fault.outcome = Fault::Outcome::Drop;
        } else if (instruction->status) {
            fault.outcome = Fault::Outcome::Fail;
            fault.status = *instruction->status;
            fault.retryAfterSeconds = instruction->retryAfterSeconds;
        }
        // Without a latency of its own the request gets no delay; the configured range is not a
        // fallback.
        if (instruction->latency) {
            fault.delay = pick(*instruction->latency, latencyDraw);
        }
        return fault;
    }

    // One draw splits [0, 1) into drops, then failures, then requests served,
    // so that each rate is exactly the share it names.
    const double chance = unitInterval(outcomeDraw);
    // With a drop rate of 0.2 and a failure rate of 0.3, a chance of 0.1 drops, 0.4 fails and 0.6
    // is served.
    if (chance < settings.dropRate) {
        fault.outcome = Fault::Outcome::Drop;
    } else if (chance < settings.dropRate + settings.failureRate) {
        fault.outcome = Fault::Outcome::Fail;
        fault.status = settings.status;
        fault.retryAfterSeconds = settings.retryAfterSeconds;
    }
    // Applies to all three outcomes, and uses the second draw so that the length of the delay is
    // not tied to the outcome.
    fault.delay = pick(settings.latency, latencyDraw);
    return fault;
}

std::uint64_t randomSeed() {
    std::random_device device;
    // One call yields 32 bits, so two are joined: the first fills the upper half and the second
    // the lower.
    return (static_cast<std::uint64_t>(device()) << 32U) ^ device();
}

} // namespace BrisvaneEmulator
