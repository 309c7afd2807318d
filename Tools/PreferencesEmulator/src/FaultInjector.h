#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace BrisvaneEmulator {

// The longest added delay and the largest Retry-After the emulator takes.
inline constexpr std::chrono::milliseconds maxLatency{60'000};
inline constexpr unsigned maxRetryAfterSeconds = 86'400;

// A delay of whole milliseconds drawn uniformly from [min, max]; fixed when
// the two are equal.
struct LatencyRange {
    std::chrono::milliseconds min{0};
    std::chrono::milliseconds max{0};
    bool operator==(const LatencyRange&) const = default;
};

// "MS" or "MIN-MAX", whole milliseconds up to maxLatency. Throws
// std::invalid_argument saying what is wrong, calling the value name.
LatencyRange parseLatency(std::string_view text, std::string_view name = "latency");

// The text without the spaces and tabs at either end.
std::string_view trimmed(std::string_view text);

// A whole number of digits alone (no sign, no space) from lowest to highest.
// Throws std::invalid_argument saying what is wrong, calling the value name.
std::uint64_t parseWholeNumber(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                               std::string_view name);

// Faults applied to service requests by chance. Everything off by default.
struct FaultSettings {
    double failureRate = 0; // share of service requests answered with status
    double dropRate = 0;    // share of service requests closed without an answer
    unsigned status = 503;  // 400 to 599
    std::optional<unsigned> retryAfterSeconds;
    LatencyRange latency; // added before every service request's answer
    bool operator==(const FaultSettings&) const = default;
};

// Throws std::invalid_argument naming the setting that is out of range.
void checkFaultSettings(const FaultSettings& settings);

// "failure rate 0.5 (status 503, Retry-After 2 s), drop rate 0, latency 100-300 ms", for the log.
std::string describe(const FaultSettings& settings);
// "100" or "100-300", as parseLatency reads it.
std::string latencyText(const LatencyRange& range);

// What one request asks for in its fault header, e.g. "status=503;
// retry-after=2", "drop; latency=250" or "none".
struct FaultInstruction {
    bool drop = false;
    std::optional<unsigned> status;
    std::optional<unsigned> retryAfterSeconds;
    std::optional<LatencyRange> latency;
    // Neither drop nor status nor latency: the request is served as it is.
    bool none() const { return !drop && !status && !latency; }
};

// Parses the header's value. Throws std::invalid_argument saying what is
// wrong, so that a mistyped instruction is refused instead of ignored.
FaultInstruction parseFaultInstruction(std::string_view text);

// What happens to one service request.
struct Fault {
    enum class Outcome { Serve, Fail, Drop };
    Outcome outcome = Outcome::Serve;
    unsigned status = 0; // for Fail
    std::optional<unsigned> retryAfterSeconds;
    std::chrono::milliseconds delay{0}; // before the answer, or before the drop
    bool fromHeader = false;

    bool injected() const { return outcome != Outcome::Serve || delay.count() > 0; }
    // "status=503 retry-after=2 latency=120 (header)"; empty when nothing is injected.
    std::string describe() const;
};

// Decides the faults of service requests: by the request's own instruction
// when it carries one, else by chance at the configured rates. Thread-safe;
// the settings can be changed while requests are served.
//
// The random source is seeded once, and every decision takes the same two
// numbers from it whatever is decided, so the n-th decision depends only on
// the seed, n and the settings in force: a run whose requests arrive one after
// another is reproduced by its seed.
class FaultInjector {
public:
    static constexpr std::string_view headerName = "X-Emulator-Fault";

    // Throws std::invalid_argument for settings out of range.
    explicit FaultInjector(std::uint64_t seed, const FaultSettings& settings = {});

    std::uint64_t seed() const { return m_seed; }
    FaultSettings settings() const;
    // Takes effect from the next decision. Throws std::invalid_argument for
    // settings out of range, leaving the ones in force.
    void setSettings(const FaultSettings& settings);
    // Off: every request is served as it is, its own instruction or not, and
    // the settings wait until it is on again. On at the start.
    bool enabled() const;
    void setEnabled(bool enabled);

    Fault decide(const std::optional<FaultInstruction>& instruction);

private:
    const std::uint64_t m_seed;
    mutable std::mutex m_mutex;
    std::mt19937_64 m_random;
    FaultSettings m_settings;
    bool m_enabled = true;
};

// A seed from the system's random source, for runs not asked to repeat one.
std::uint64_t randomSeed();

} // namespace BrisvaneEmulator
