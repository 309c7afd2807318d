/*
 * Checks two things: how the text of a fault instruction is parsed or refused, and how the
 * injector turns a seed, its settings and an optional instruction into a fault. Parser tests run
 * tables of text against expected fields or error messages. Injector tests call decide repeatedly
 * and look at the outcome, delay and description of each fault. Decisions on one injector follow a
 * seeded sequence, so the number and order of calls matter, and tests that need independent
 * results build a fresh injector.
 */
#include "FaultInjector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace BrisvaneEmulator {
namespace {
using std::chrono::milliseconds;
using ::testing::HasSubstr;

TEST(FaultInstructionTest, ReadsEachInstructionAndCombination) {
    struct Case {
        // The expected fields are optional because an instruction that leaves a part out must
        // parse to no value, not to zero: "retry-after = 0" expects 0U, while "status=503" expects
        // nullopt there.
        const char* text;
        bool drop;
        std::optional<unsigned> status;
        std::optional<unsigned> retryAfter;
        std::optional<LatencyRange> latency;
    };
    // A single number stands for a range with equal ends, so "latency=250" has to parse to
    // 250-250.
    const LatencyRange fixed{milliseconds(250), milliseconds(250)};
    const std::vector<Case> cases = {
        {"none", false, std::nullopt, std::nullopt, std::nullopt},
        {"drop", true, std::nullopt, std::nullopt, std::nullopt},
        {"status=503", false, 503U, std::nullopt, std::nullopt},
        {"status=503; retry-after=2", false, 503U, 2U, std::nullopt},
        {" Retry-After = 0 ;STATUS=400\t", false, 400U, 0U, std::nullopt}, // any order, case and spacing
        {"status=599;latency=250", false, 599U, std::nullopt, fixed},
        {"latency=250", false, std::nullopt, std::nullopt, fixed},
        {"latency=0-60000", false, std::nullopt, std::nullopt, LatencyRange{milliseconds(0), milliseconds(60000)}},
        {"drop; latency=250", true, std::nullopt, std::nullopt, fixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FaultInstruction instruction = parseFaultInstruction(c.text);
        EXPECT_EQ(instruction.drop, c.drop);
        EXPECT_EQ(instruction.status, c.status);
        EXPECT_EQ(instruction.retryAfterSeconds, c.retryAfter);
        EXPECT_EQ(instruction.latency, c.latency);
    }
}

// Each text must throw std::invalid_argument with a message containing the given fragment.
// Matching a fragment leaves the rest of the wording free to change.
TEST(FaultInstructionTest, RefusesMalformedInstructionsSayingWhy) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Instructions are split at semicolons, so a trailing or doubled one leaves an empty part,
    // which is an error. The twenty-digit status doesn't fit in 64 bits, yet must be reported as
    // out of range and not as a malformed number. "latency=-100" counts as a range with nothing
    // before the dash, or a signed number; either way it is not a whole number.
    const std::vector<Case> cases = {
        {"", "empty instruction"},
        {"status=503;", "empty instruction"},
        {"status=503;;drop", "empty instruction"},
        {"explode", "unknown instruction 'explode'"},
        {"status 503", "unknown instruction"},
        {"status", "needs a value"},
        {"status=", "whole number"},
        {"status=abc", "whole number"},
        {"status=+503", "whole number"},
        {"status=503.0", "whole number"},
        {"status=399", "from 400 to 599"},
        {"status=600", "from 400 to 599"},
        {"status=99999999999999999999", "from 400 to 599"},
        {"status=503;status=500", "more than once"},
        {"retry-after=2", "add status"},
        {"status=503;retry-after=-1", "whole number"},
        {"status=503;retry-after=86401", "from 0 to 86400"},
        {"latency=60001", "from 0 to 60000"},
        {"latency=300-100", "larger number first"},
        {"latency=100-", "whole number"},
        {"latency=-100", "whole number"},
        {"latency=1-2-3", "whole number"},
        {"drop=yes", "takes no value"},
        {"drop;status=503", "cannot be combined"},
        {"none;latency=5", "cannot be combined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseFaultInstruction(c.text);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// Fields other than the two rates keep their defaults. Nothing is checked here, so the result can
// also serve as a base for invalid settings.
FaultSettings withRates(double failureRate, double dropRate) {
    FaultSettings settings;
    settings.failureRate = failureRate;
    settings.dropRate = dropRate;
    return settings;
}

// How many of n decisions came out as each outcome.
struct Tally {
    int served = 0;
    int failed = 0;
    int dropped = 0;
};

// Takes the injector by reference because each decision advances its sequence. Passing no
// instruction leaves the outcome to the configured rates.
Tally tally(FaultInjector& faults, int n) {
    Tally counts;
    for (int i = 0; i < n; ++i) {
        switch (faults.decide(std::nullopt).outcome) {
        case Fault::Outcome::Serve:
            ++counts.served;
            break;
        case Fault::Outcome::Fail:
            ++counts.failed;
            break;
        case Fault::Outcome::Drop:
            ++counts.dropped;
            break;
        }
    }
    return counts;
}

// The seed is fixed, so the counts are too; the bounds only say that each
// rate is roughly the share it names.
TEST(FaultInjectorTest, RatesAreTheSharesTheyName) {
    struct Case {
        double failureRate;
        double dropRate;
    };
    const std::vector<Case> cases = {{0, 0}, {1, 0}, {0, 1}, {0.25, 0}, {0.3, 0.7}, {0.1, 0.2}};
    constexpr int n = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failureRate) + " " + std::to_string(c.dropRate));
        // A new injector with the same seed for each case keeps the results independent of the
        // order of the table.
        FaultInjector faults(12345, withRates(c.failureRate, c.dropRate));
        const Tally counts = tally(faults, n);
        // The tolerance is 2% of n, or 200 decisions: a rate of 0.25 passes with 2300 to 2700
        // failures.
        EXPECT_NEAR(counts.failed, c.failureRate * n, n * 0.02);
        EXPECT_NEAR(counts.dropped, c.dropRate * n, n * 0.02);
        // A rate of zero must give no such fault at all, which the tolerance above would not
        // notice.
        if (c.failureRate == 0) {
            EXPECT_EQ(counts.failed, 0);
        }
        if (c.dropRate == 0) {
            EXPECT_EQ(counts.dropped, 0);
        }
        // The exact comparison works for these cases: 0.3 + 0.7 rounds to exactly 1 in double
        // arithmetic. With the rates filling the whole interval, no request may be served.
        if (c.failureRate + c.dropRate == 1) {
            EXPECT_EQ(counts.served, 0);
        }
    }
}

TEST(FaultInjectorTest, InjectedFailuresCarryTheConfiguredStatusAndRetryAfter) {
    FaultSettings settings = withRates(1, 0);
    settings.status = 429;
    FaultInjector faults(1, settings);
    Fault fault = faults.decide(std::nullopt);
    EXPECT_EQ(fault.status, 429U);
    EXPECT_EQ(fault.retryAfterSeconds, std::nullopt);
    EXPECT_FALSE(fault.fromHeader);
    EXPECT_EQ(fault.describe(), "status=429 (rates)");

    settings.retryAfterSeconds = 7;
    faults.setSettings(settings); // takes effect at the next decision
    fault = faults.decide(std::nullopt);
    EXPECT_EQ(fault.retryAfterSeconds, 7U);
    EXPECT_EQ(fault.describe(), "status=429 retry-after=7 (rates)");

    // Default settings inject nothing, so this switches the faults off again.
    faults.setSettings(FaultSettings{});
    EXPECT_FALSE(faults.decide(std::nullopt).injected());
}

TEST(FaultInjectorTest, LatencyIsDrawnFromTheWholeRange) {
    FaultSettings settings;
    settings.latency = {milliseconds(10), milliseconds(13)};
    FaultInjector faults(99, settings);
    std::set<long long> seen;
    for (int i = 0; i < 1000; ++i) {
        const Fault fault = faults.decide(std::nullopt);
        // Latency alone delays a request but still lets it be served.
        EXPECT_EQ(fault.outcome, Fault::Outcome::Serve);
        seen.insert(fault.delay.count());
    }
    // Both ends belong to the range, so 10-13 has four possible delays. With 1000 draws, missing
    // one of them by chance is practically impossible.
    EXPECT_EQ(seen, (std::set<long long>{10, 11, 12, 13}));

    settings.latency = {milliseconds(40), milliseconds(40)};
    faults.setSettings(settings);
    EXPECT_EQ(faults.decide(std::nullopt).delay, milliseconds(40));
}

TEST(FaultInjectorTest, TheRequestsInstructionTakesPrecedenceOverTheRates) {
    // Dropping everything after a 500 ms delay makes the settings show up in any decision that
    // wrongly falls back to them.
    FaultSettings settings = withRates(0, 1);
    settings.latency = {milliseconds(500), milliseconds(500)};
    FaultInjector faults(3, settings);

    const Fault none = faults.decide(parseFaultInstruction("none"));
    EXPECT_FALSE(none.injected()); // neither the drop rate nor the configured latency applies

    const Fault failure = faults.decide(parseFaultInstruction("status=502;retry-after=1"));
    EXPECT_EQ(failure.outcome, Fault::Outcome::Fail);
    EXPECT_EQ(failure.status, 502U);
    EXPECT_EQ(failure.retryAfterSeconds, 1U);
    // An instruction without latency means no delay; the configured 500 ms must not fill the gap.
    EXPECT_EQ(failure.delay, milliseconds(0));
    EXPECT_EQ(failure.describe(), "status=502 retry-after=1 (header)");

    const Fault slow = faults.decide(parseFaultInstruction("latency=20"));
    EXPECT_EQ(slow.outcome, Fault::Outcome::Serve);
    EXPECT_EQ(slow.delay, milliseconds(20));

    const Fault drop = faults.decide(parseFaultInstruction("drop;latency=5"));
    EXPECT_EQ(drop.outcome, Fault::Outcome::Drop);
    EXPECT_EQ(drop.describe(), "drop latency=5 (header)");
}

// Returns the descriptions of n decisions from a fresh injector, so comparing two lists compares
// outcomes, statuses and delays at once. The default of -1 matches no index, so no request carries
// an instruction.
std::vector<std::string> decisions(std::uint64_t seed, int n, int withInstructionAt = -1) {
    FaultSettings settings = withRates(0.3, 0.2);
    settings.latency = {milliseconds(0), milliseconds(1000)};
    FaultInjector faults(seed, settings);
    std::vector<std::string> made;
    for (int i = 0; i < n; ++i) {
        const std::optional<FaultInstruction> instruction =
            i == withInstructionAt ? std::optional(parseFaultInstruction("status=500")) : std::nullopt;
        made.push_back(faults.decide(instruction).describe());
    }
    return made;
}

TEST(FaultInjectorTest, TheSeedRepeatsTheSequenceOfFaults) {
    const std::vector<std::string> run = decisions(42, 200);
    EXPECT_EQ(decisions(42, 200), run);
    EXPECT_NE(decisions(43, 200), run);
    // The engine and the way its numbers become decisions are fixed, so a
    // seed means the same run with any compiler and on any platform.
    const std::vector<std::string> start = {"latency=528 (rates)",
                                            "latency=669 (rates)",
                                            "latency=433 (rates)",
                                            "latency=413 (rates)",
                                            "status=503 latency=570 (rates)",
                                            "drop latency=511 (rates)",
                                            "latency=605 (rates)",
                                            "latency=948 (rates)"};
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 8), start);

    // A request with an instruction of its own shifts none of the others.
    std::vector<std::string> interrupted = decisions(42, 200, 17);
    EXPECT_EQ(interrupted[17], "status=500 (header)");
    // Putting the original entry back lets the whole lists be compared. Entries 18 onwards match
    // only if decision 17 moves the sequence on by as much as it would without an instruction; if
    // it drew nothing, request 18 would get the numbers meant for 17.
    interrupted[17] = run[17];
    EXPECT_EQ(interrupted, run);
}

TEST(FaultInjectorTest, RefusesSettingsOutOfRangeAndKeepsTheOnesInForce) {
    // Comparisons with NaN are false, so a check that only asks whether a rate is below 0 or above
    // 1 would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every entry starts out valid and has one field spoiled, so a refusal can be traced to that
    // field.
    std::vector<FaultSettings> bad(8, withRates(0.5, 0));
    bad[0].failureRate = -0.1;
    bad[1].failureRate = nan;
    bad[2].dropRate = 1.5;
    // 0.6 is a valid rate by itself, but 0.5 + 0.6 = 1.1 leaves no room for both shares.
    bad[3].dropRate = 0.6; // with the failure rate, over 1
    bad[4].status = 399;
    bad[5].status = 600;
    bad[6].retryAfterSeconds = maxRetryAfterSeconds + 1;
    bad[7].latency = {milliseconds(5), milliseconds(4)};

    // One injector lives through all the cases, so a refused update that changed even one field
    // would show in the comparison of its settings.
    FaultInjector faults(1, withRates(0.5, 0));
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(faults.setSettings(bad[i]), std::invalid_argument);
        EXPECT_THROW(FaultInjector(1, bad[i]), std::invalid_argument);
        EXPECT_EQ(faults.settings(), withRates(0.5, 0));
    }
}

} // namespace
} // namespace BrisvaneEmulator
