// The HTTP client's retry loop on a clock of the test's own: which outcomes
// are tried again, how long the loop waits in between (backoff, Retry-After,
// jitter), and how the total timeout is shared out, to the microsecond. No
// test sleeps or opens a socket; RetryTests.cpp checks the wiring against
// real servers.

#include "RetryLoop.h"
#include "Transport.h"

#include <Qelt/HTTPClient.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>
#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Method = HTTPRequest::Method;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The one HTTP date the fake reads: the platform's reading of the three forms
// is checked against real answers in RetryTests.cpp.
constexpr std::string_view imfDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The same instant as imfDate, built from calendar parts so that no parser takes part. Rows place
// the wall clock relative to it.
constexpr WallTime dateMoment{std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s};

// The clock starts far from zero, as a real one does.
constexpr SteadyTime clockStart{std::chrono::hours(1000)};

// Time that moves only when the loop sleeps or an attempt takes some; every
// wait and jitter limit asked for is noted.
class FakeTime final : public detail::RetryEnvironment {
public:
    // Repeated reads give the same time, so the loop's own work costs nothing and expected
    // timeouts can be exact.
    SteadyTime now() override { return m_now; }

    // Notes the wait as asked, then moves the clock by that wait plus oversleep. With a wait of 5
    // ms and an oversleep of 4 ms the vector gets 5 ms while the clock moves 9 ms. The stop token
    // is ignored, so cancellation is not exercised through this fake.
    void sleep(milliseconds wait, const std::stop_token& /*cancellation*/) override {
        sleeps.push_back(wait);
        m_now += wait + oversleep;
    }

    // The limit is noted before the draw, so jitterLimits shows what the loop asked for even when
    // pick returns something else.
    milliseconds jitter(milliseconds limit) override {
        jitterLimits.push_back(limit);
        return pick(limit);
    }

    // Runs in step with the steady clock: time taken by attempts and sleeps also brings an HTTP
    // date nearer. A Retry-After date is therefore measured from when the answer arrives, not from
    // when the run began.
    WallTime wallNow() override { return wallAtStart + (m_now - clockStart); }

    // Matches the whole text exactly and reads everything else as no date. A value with blanks
    // around the date is thus understood only if the caller trims it first, which one of the
    // Retry-After rows relies on.
    std::optional<WallTime> readHttpDate(std::string_view text) override {
        return text == imfDate ? std::optional<WallTime>(dateMoment) : std::nullopt;
    }

    // Lets the scripted attempts spend time without leaving an entry in sleeps.
    void pass(microseconds duration) { m_now += duration; }

    // How much longer than asked each sleep takes.
    microseconds oversleep{0};
    // The jitter's draw for a limit: the limit itself unless a row says.
    std::function<milliseconds(milliseconds)> pick = [](milliseconds limit) { return limit; };
    // The wall clock's reading at clockStart. Set it before the run, since wallNow() adds the
    // elapsed time to it on each call.
    WallTime wallAtStart = dateMoment;

    // Waits as the loop asked for them, in order and without oversleep. A wait of zero is an entry
    // too, so an empty vector means that sleep was never called.
    std::vector<milliseconds> sleeps;
    // One entry per draw. It stays empty when the wait came from Retry-After, which is how a test
    // tells the two sources apart.
    std::vector<milliseconds> jitterLimits;

private:
    SteadyTime m_now = clockStart;
};

// One attempt's outcome, and how long it takes on the fake clock; one that
// would take longer than its timeout ends at the timeout, as a transfer whose
// server said nothing in time.
struct Step {
    // Zero stands for no answer at all. runLoop then makes a transport failure of it, unless
    // retryAfter is set.
    int status = 503;
    // Independent of status: runLoop passes it on as it is, so a step with status 0 can stand for
    // a failure before the first byte or for one in the middle of an answer.
    bool failedBeforeAnswer = false;
    std::optional<std::string> retryAfter;
    microseconds takes{0};
    RequestFailure failure = RequestFailure::None;
    detail::TransferStats stats{};
};

// Leaves the remaining fields at their defaults: no Retry-After, no failure, empty stats.
Step answer(int status, microseconds takes = 0us) {
    Step step;
    step.status = status;
    step.takes = takes;
    return step;
}

Step answerWithRetryAfter(int status, std::string retryAfter, microseconds takes = 0us) {
    Step step = answer(status, takes);
    step.retryAfter = std::move(retryAfter);
    return step;
}

// Both kinds have status 0 and RequestFailure::Other, so failedBeforeAnswer is the only thing that
// differs between a fault that may be retried and one that may not.
Step noAnswer(bool beforeAnyByte) {
    Step step = answer(0);
    step.failedBeforeAnswer = beforeAnyByte;
    step.failure = RequestFailure::Other;
    return step;
}

RetryPolicy policy(int maxAttempts, milliseconds initialBackoff, milliseconds maxBackoff) {
    return RetryPolicy().setMaxAttempts(maxAttempts).setInitialBackoff(initialBackoff).setMaxBackoff(maxBackoff);
}

// What the loop did with a script of steps (the last one repeated).
struct LoopRun {
    // What the loop reports to its caller. Tests compare its attempt count with the size of
    // attempts, which counts the calls really made.
    detail::RetriedTransfer outcome;
    // Each attempt's settings, as the loop gave them.
    std::vector<detail::TransferSettings> attempts;
    // The timeouts alone, in attempt order, so a row can compare the whole sequence at once.
    std::vector<milliseconds> timeouts() const {
        std::vector<milliseconds> all;
        for (const auto& settings : attempts) {
            all.push_back(settings.totalTimeout);
        }
        return all;
    }
};

// Runs the real loop over a scripted transport. The steps must not be empty: the index below would
// wrap around and at() would throw. The caller owns the clock and any budget passed in, so both
// carry over from one run to the next if they are reused.
LoopRun runLoop(const RetryPolicy& retry, Method method, const detail::TransferSettings& settings,
                const std::vector<Step>& steps, FakeTime& time, detail::RetryBudget* budget = nullptr) {
    // Made anew for each call and large enough never to refuse a retry here, so only tests that
    // pass their own budget see one run out.
    detail::RetryBudget plenty(1'000'000, 1);
    LoopRun result;
    // Captures by reference, which is sound because the loop calls it before runLoop returns.
    const detail::Attempt attempt = [&](const detail::TransferSettings& given) {
        result.attempts.push_back(given);
        // The settings were pushed just above, so the size is this attempt's number counted from
        // 1. With two steps the fourth attempt takes min(4, 2) - 1 = 1, the last step again.
        const Step& step = steps.at(std::min(result.attempts.size(), steps.size()) - 1);
        detail::TransferResult transfer;
        // Compared in milliseconds: the longest timeout has no microseconds.
        if (std::chrono::ceil<milliseconds>(step.takes) > given.totalTimeout) {
            // Only the timeout passes, not the step's full length. A step taking exactly its
            // timeout does not come here: it still gets its answer.
            time.pass(given.totalTimeout);
            transfer.response = HTTPResponse::transportFailure("timed out");
            // A timeout counts as a failure that could be retried, so it is the lack of remaining
            // time that has to stop the loop, not the kind of outcome.
            transfer.failedBeforeAnswer = true;
            transfer.failure = RequestFailure::Timeout;
            return transfer;
        }
        time.pass(step.takes);
        HTTPResponse::Headers headers;
        if (step.retryAfter) {
            headers.emplace_back("Retry-After", *step.retryAfter);
        }
        // Status 0 together with a Retry-After gives a response that carries the header instead of
        // a transport failure. That odd mix lets a test show that the loop ignores the header when
        // there was no answer.
        transfer.response =
            step.status == 0 && !step.retryAfter
                ? HTTPResponse::transportFailure("no answer")
                : HTTPResponse(step.status, step.status == 200 ? "done" : "not now", std::move(headers));
        transfer.failedBeforeAnswer = step.failedBeforeAnswer;
        transfer.failure = step.failure;
        transfer.stats = step.stats;
        return transfer;
    };
    // The policy, method and settings go in unchanged. The budget is the caller's if one was
    // given, otherwise the ample local one.
    result.outcome =
        detail::performWithRetries(retry, method, settings, attempt, time, budget != nullptr ? *budget : plenty);
    return result;
}

detail::TransferSettings withTimeout(milliseconds totalTimeout) {
    detail::TransferSettings settings;
    settings.totalTimeout = totalTimeout;
    return settings;
}

// ---- Backoff limits ----------------------------------------------------------

struct BackoffRow {
    std::string name;
    milliseconds initialBackoff;
    milliseconds maxBackoff;
    // The limit after attempt 1, 2, ...
    std::vector<milliseconds> limits;
};

// GoogleTest finds this overload by the argument's namespace and uses it to print the parameter.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const BackoffRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryBackoffLimitTest : public ::testing::TestWithParam<BackoffRow> {};

// Asks backoffLimit directly, with no loop and no jitter. For 3 ms and a maximum of 10 ms the
// limits are 3, 6 and then 10, because the next doubling, 12, is over the maximum.
TEST_P(RetryBackoffLimitTest, DoublesFromTheInitialUpToTheMaximum) {
    const BackoffRow& row = GetParam();
    // Ten attempts have nine waits between them, which is why the longest rows list nine limits.
    const RetryPolicy retry = policy(10, row.initialBackoff, row.maxBackoff);
    for (std::size_t i = 0; i < row.limits.size(); ++i) {
        EXPECT_EQ(detail::backoffLimit(retry, static_cast<int>(i) + 1), row.limits[i]) << "after attempt " << i + 1;
    }
}

// The rows with equal values and with zero check that doubling neither passes the maximum nor
// makes a wait out of nothing. In the last row the ninth limit is 1 ms doubled eight times, 256
// ms, still far below the hour.
INSTANTIATE_TEST_SUITE_P(
    Rows, RetryBackoffLimitTest,
    ::testing::Values(
        BackoffRow{"the defaults", 100ms, 5s, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s, 5s}},
        BackoffRow{"a maximum between two doublings", 3ms, 10ms, {3ms, 6ms, 10ms, 10ms}},
        BackoffRow{"initial equal to the maximum", 40ms, 40ms, {40ms, 40ms, 40ms}},
        BackoffRow{"no backoff at all", 0ms, 0ms, {0ms, 0ms, 0ms}},
        BackoffRow{"no initial backoff", 0ms, 5s, {0ms, 0ms, 0ms, 0ms}},
        BackoffRow{"the longest, all attempts", 1h, 1h, {1h, 1h, 1h, 1h, 1h, 1h, 1h, 1h, 1h}},
        BackoffRow{"1 ms up to an hour, all attempts", 1ms, 1h, {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 256ms}}),
    TestSupport::rowName<BackoffRow>);

// The loop draws each wait with the limit for the attempts made so far.
TEST(RetryLoop, DrawsEachWaitUpToTheBackoffLimitOfItsAttempt) {
    FakeTime time;
    // Six attempts leave five waits. The third limit would be 400 ms and is cut to 300 ms. The
    // waits add up to 1.2 s, so the hour's timeout plays no part.
    const LoopRun result = runLoop(policy(6, 100ms, 300ms), Method::Get, withTimeout(1h), {answer(503)}, time);
    EXPECT_EQ(result.outcome.attempts, 6);
    EXPECT_EQ(time.jitterLimits, (std::vector<milliseconds>{100ms, 200ms, 300ms, 300ms, 300ms}));
    // Holds because the fake draws the limit in full. It shows that the loop sleeps for what was
    // drawn and not for some other value.
    EXPECT_EQ(time.sleeps, time.jitterLimits);
}

// ---- Which outcomes are tried again ------------------------------------------

struct FaultRow {
    std::string name;
    Step fault;
    Method method;
    // False means exactly one attempt, however many the policy allows.
    bool retried;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryPassingFaultTest : public ::testing::TestWithParam<FaultRow> {};

// Two faults, then the answer: one attempt by default, as many as allowed for
// a passing fault of an idempotent method, one for anything else.
TEST_P(RetryPassingFaultTest, OneAttemptByDefaultThenAsManyAsAllowed) {
    const FaultRow& row = GetParam();
    // The settings refer to these headers and do not copy them, as the pointer check below shows,
    // so this vector has to outlive the runs.
    const HTTPRequest::Headers headers{{"Accept", "application/json"}};
    detail::TransferSettings settings = withTimeout(30s);
    settings.headers = headers;
    settings.bypassProxy = true;
    // Varies with the method, so that the check below sees both true and false handed on.
    settings.sendAtMostOnce = row.method == Method::Post;
    settings.collectStats = true;
    // Only the third attempt can succeed: a limit of two attempts ends on the second fault.
    const std::vector<Step> steps{row.fault, row.fault, answer(200)};

    for (int maxAttempts = 1; maxAttempts <= 3; ++maxAttempts) {
        SCOPED_TRACE("maxAttempts " + std::to_string(maxAttempts));
        FakeTime time;
        const RetryPolicy retry = RetryPolicy().setMaxAttempts(maxAttempts);
        const LoopRun result = runLoop(retry, row.method, settings, steps, time);

        const int attempts = row.retried ? maxAttempts : 1;
        EXPECT_EQ(result.outcome.attempts, attempts);
        // Stops the test on a mismatch. The reported count was checked above; this one counts the
        // calls the loop made.
        ASSERT_EQ(result.attempts.size(), static_cast<std::size_t>(attempts));
        if (row.retried && maxAttempts == 3) {
            EXPECT_EQ(result.outcome.response.getCode(), 200);
            EXPECT_EQ(result.outcome.response.getData(), "done");
        } else {
            EXPECT_EQ(result.outcome.response.getCode(), row.fault.status);
            // The body matters as well as the status: it shows that the caller gets the fault's
            // own response and not the scripted success.
            EXPECT_NE(result.outcome.response.getData(), "done");
        }
        // Each attempt is the same transfer again; only its timeout shrinks.
        for (const detail::TransferSettings& given : result.attempts) {
            // Compares addresses, not contents: each attempt must see the very same headers, not a
            // copy.
            EXPECT_EQ(given.headers.data(), headers.data());
            EXPECT_EQ(given.headers.size(), headers.size());
            EXPECT_EQ(given.bypassProxy, settings.bypassProxy);
            EXPECT_EQ(given.sendAtMostOnce, settings.sendAtMostOnce);
            EXPECT_EQ(given.collectStats, settings.collectStats);
        }
    }
}

// With no status list set, 408, 429, 502, 503 and 504 are retried here, while 404, 409, 500 and
// 501 are not. A POST gets one attempt even when no byte of an answer came, and a GET that broke
// off within an answer is not repeated either.
INSTANTIATE_TEST_SUITE_P(
    Rows, RetryPassingFaultTest,
    ::testing::Values(
        FaultRow{"503 GET", answer(503), Method::Get, true}, FaultRow{"503 PUT", answer(503), Method::Put, true},
        FaultRow{"503 DELETE", answer(503), Method::Delete, true}, FaultRow{"408 GET", answer(408), Method::Get, true},
        FaultRow{"429 PUT", answer(429), Method::Put, true}, FaultRow{"502 GET", answer(502), Method::Get, true},
        FaultRow{"504 DELETE", answer(504), Method::Delete, true}, FaultRow{"500 GET", answer(500), Method::Get, false},
        FaultRow{"404 GET", answer(404), Method::Get, false}, FaultRow{"409 PUT", answer(409), Method::Put, false},
        FaultRow{"501 DELETE", answer(501), Method::Delete, false},
        FaultRow{"503 POST", answer(503), Method::Post, false}, FaultRow{"429 POST", answer(429), Method::Post, false},
        FaultRow{"no answer GET", noAnswer(true), Method::Get, true},
        FaultRow{"no answer PUT", noAnswer(true), Method::Put, true},
        FaultRow{"no answer DELETE", noAnswer(true), Method::Delete, true},
        FaultRow{"no answer POST", noAnswer(true), Method::Post, false},
        FaultRow{"failed after part of an answer", noAnswer(false), Method::Get, false}),
    TestSupport::rowName<FaultRow>);

// ---- The budget and the statuses retried ---------------------------------------

TEST(RetryLoop, RetriesOnlyWhileTheBudgetHoldsTokensAndEarnsThemBackOnSuccess) {
    const RetryPolicy retry = policy(3, 0ms, 0ms);
    // Holds ten tokens, and each retry costs five. It is shared by all the runs below, so their
    // order matters.
    detail::RetryBudget budget(10, 5);
    FakeTime time;
    // Gives the attempt count with retryRefused, which tells a request stopped by the budget
    // (true) from one that used up its three attempts (false).
    const auto attemptsOf = [&](int status) {
        const LoopRun run = runLoop(retry, Method::Get, withTimeout(10s), {answer(status)}, time, &budget);
        return std::pair(run.outcome.attempts, run.outcome.retryRefused);
    };
    // Two retries take all ten tokens; the next failing request gets none,
    // and says so.
    EXPECT_EQ(attemptsOf(503), std::pair(3, false));
    EXPECT_EQ(attemptsOf(503), std::pair(1, true));
    // Five requests that needed no retry earn one retry back.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attemptsOf(200), std::pair(1, false));
    }
    // Two attempts and a refusal: the earned tokens pay for one retry, and the third attempt that
    // the policy would allow finds none left.
    EXPECT_EQ(attemptsOf(503), std::pair(2, true));
}

TEST(RetryLoop, RetriesTheStatusesThePolicyNames) {
    // The list replaces the default one and does not add to it: 500 is now retried and 503 no
    // longer is.
    const RetryPolicy retry = policy(2, 0ms, 0ms).setRetriedStatuses({500});
    FakeTime time;
    EXPECT_EQ(runLoop(retry, Method::Get, withTimeout(10s), {answer(500)}, time).outcome.attempts, 2);
    EXPECT_EQ(runLoop(retry, Method::Get, withTimeout(10s), {answer(503)}, time).outcome.attempts, 1);
    // A transport failure before any answer is retried whatever the list.
    const RetryPolicy none = policy(2, 0ms, 0ms).setRetriedStatuses({});
    EXPECT_EQ(runLoop(none, Method::Get, withTimeout(10s), {noAnswer(true)}, time).outcome.attempts, 2);
    // An empty list means no status is retried; it does not bring the defaults back.
    EXPECT_EQ(runLoop(none, Method::Get, withTimeout(10s), {answer(503)}, time).outcome.attempts, 1);
}

// Stats are summed while the failure and the response come from the last attempt alone. Both
// orders are run, one ending in success and one ending in a failure.
TEST(RetryLoop, GathersStatsOverAllAttemptsAndTheLastAttemptsFailure) {
    Step connectFailure = noAnswer(true);
    connectFailure.failure = RequestFailure::Connect;
    connectFailure.stats = {0, 0, 250us};
    Step busy = answer(503);
    busy.stats = {100, 40, 0us};
    Step done = answer(200);
    done.stats = {100, 60, 30us};
    {
        FakeTime time;
        const LoopRun result =
            runLoop(policy(3, 0ms, 0ms), Method::Get, withTimeout(30s), {connectFailure, busy, done}, time);
        EXPECT_EQ(result.outcome.attempts, 3);
        // The first attempt's Connect failure must not linger once a later attempt has succeeded.
        EXPECT_EQ(result.outcome.failure, RequestFailure::None);
        EXPECT_EQ(result.outcome.stats.bytesSent, 200U);
        EXPECT_EQ(result.outcome.stats.bytesReceived, 100U);
        // 250 us from the failed connection plus 30 us from the last attempt; the one between
        // added nothing.
        EXPECT_EQ(result.outcome.stats.connectTime, 280us);
    }
    {
        FakeTime time;
        const LoopRun result =
            runLoop(policy(2, 0ms, 0ms), Method::Get, withTimeout(30s), {busy, connectFailure}, time);
        EXPECT_EQ(result.outcome.attempts, 2);
        EXPECT_EQ(result.outcome.response.getCode(), 0);
        // Here the 503 came first, so its answer is dropped and the caller sees the connection
        // failure with status 0.
        EXPECT_EQ(result.outcome.failure, RequestFailure::Connect);
        EXPECT_EQ(result.outcome.stats.connectTime, 250us);
    }
}

// ---- Retry-After -------------------------------------------------------------

struct RetryAfterRow {
    std::string name;
    std::optional<std::string> value; // nothing: no header
    // Caps the server's wait as well as the backoff's own.
    milliseconds maxBackoff;
    // The wall clock, as the answer arrives, against the date the fake reads.
    std::chrono::system_clock::duration sinceDate;
    // The wait Retry-After asks for, or nothing: the backoff's own.
    std::optional<milliseconds> wait;
};

void PrintTo(const RetryAfterRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryAfterWaitTest : public ::testing::TestWithParam<RetryAfterRow> {};

// A 503 with the header, then the answer: the loop waits what the header
// asks, up to maxBackoff, or else draws from the backoff (7 ms here, which
// the fake jitter gives in full).
TEST_P(RetryAfterWaitTest, WaitsWhatTheServerAsksUpToTheMaximum) {
    const RetryAfterRow& row = GetParam();
    // Keeps the initial backoff no larger than the maximum in the rows where the maximum is zero.
    const milliseconds backoff = std::min(7ms, row.maxBackoff);
    FakeTime time;
    // The first answer takes no time on the fake clock, so this is also the wall time at which the
    // header is read.
    time.wallAtStart = dateMoment + row.sinceDate;
    const Step busy = row.value ? answerWithRetryAfter(503, *row.value) : answer(503);

    const LoopRun result =
        runLoop(policy(2, backoff, row.maxBackoff), Method::Get, withTimeout(2h), {busy, answer(200)}, time);

    EXPECT_EQ(result.outcome.response.getCode(), 200);
    EXPECT_EQ(result.outcome.attempts, 2);
    // A requested wait of zero still counts as a wait: "0" expects one sleep of 0 ms, whereas a
    // header that cannot be used expects the 7 ms backoff.
    EXPECT_EQ(time.sleeps, std::vector<milliseconds>{row.wait.value_or(backoff)});
    // When the server names the wait, no jitter may be drawn at all.
    EXPECT_EQ(time.jitterLimits.empty(), row.wait.has_value());

    // The same, read from the answer alone.
    FakeTime unmoved;
    // A fresh clock is needed because the run above has slept. A date 2 s ahead would by now have
    // been reached and would give no wait.
    unmoved.wallAtStart = time.wallAtStart;
    const HTTPResponse response = row.value ? HTTPResponse(503, "", {{"Retry-After", *row.value}}) : HTTPResponse();
    EXPECT_EQ(detail::retryAfter(response, row.maxBackoff, unmoved), row.wait);
}

std::vector<RetryAfterRow> retryAfterRows() {
    // Turns "the date lies this far ahead" into the negative sinceDate that the row needs:
    // ahead(2s) starts the wall clock 2 s before the date.
    const auto ahead = [](auto duration) {
        return -std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    };
    // Digits alone, with blanks allowed around them, count as seconds. A number too big for 64
    // bits is still a very long wait and is cut to the maximum, not ignored. Dates round up to
    // whole milliseconds, so 1 us ahead gives 1 ms and 1.0005 s gives 1001 ms. A date that is now
    // or past gives no wait of its own and falls back to the backoff, unlike "0".
    return {
        {"no header", std::nullopt, 5s, {}, std::nullopt},
        {"seconds", "1", 5s, {}, 1s},
        {"zero seconds", "0", 5s, {}, 0ms},
        {"leading zeros", "0002", 5s, {}, 2s},
        {"leading and trailing blanks", " \t3  ", 5s, {}, 3s},
        {"seconds at the maximum", "5", 5s, {}, 5s},
        {"seconds over the maximum", "30", 200ms, {}, 200ms},
        {"seconds under a maximum of a fraction", "1", 1500ms, {}, 1s},
        {"seconds over a maximum of a fraction", "2", 1500ms, {}, 1500ms},
        {"seconds with no wait allowed", "1", 0ms, {}, 0ms},
        {"the most seconds 64 bits hold", "18446744073709551615", 1h, {}, 1h},
        {"one second more than 64 bits hold", "18446744073709551616", 1h, {}, 1h},
        {"huge seconds", "99999999999999999999999", 200ms, {}, 200ms},
        {"negative seconds", "-5", 5s, {}, std::nullopt},
        {"signed seconds", "+5", 5s, {}, std::nullopt},
        {"fractional seconds", "1.5", 5s, {}, std::nullopt},
        {"seconds and words", "5 seconds", 5s, {}, std::nullopt},
        {"not a wait", "soon", 5s, {}, std::nullopt},
        {"empty", "", 5s, {}, std::nullopt},
        {"blanks only", "  ", 5s, {}, std::nullopt},
        {"HTTP date ahead", std::string(imfDate), 5s, ahead(2s), 2s},
        {"HTTP date with blanks around", "  " + std::string(imfDate) + "\t", 5s, ahead(2s), 2s},
        {"HTTP date 1 us ahead", std::string(imfDate), 5s, ahead(1us), 1ms},
        {"HTTP date 1.0005 s ahead", std::string(imfDate), 5s, ahead(1000500us), 1001ms},
        {"HTTP date over the maximum", std::string(imfDate), 200ms, ahead(60s), 200ms},
        {"HTTP date with no wait allowed", std::string(imfDate), 0ms, ahead(60s), 0ms},
        {"HTTP date now", std::string(imfDate), 5s, {}, std::nullopt},
        {"HTTP date 1 us past", std::string(imfDate), 5s, 1us, std::nullopt},
        {"HTTP date long past", std::string(imfDate), 30s, std::chrono::hours(24 * 365 * 30), std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryAfterWaitTest, ::testing::ValuesIn(retryAfterRows()),
                         TestSupport::rowName<RetryAfterRow>);

// A transport failure has no answer whose header could ask for a wait.
TEST(RetryLoop, ReadsNoRetryAfterWithoutAnAnswer) {
    // Status 0 with a header makes runLoop build a response that does carry Retry-After. Had the
    // loop read it, the sleep would be 1 s instead of 7 ms.
    Step failed = answerWithRetryAfter(0, "1");
    // Needed for the retry itself: without this flag the failure would count as one within an
    // answer and end the run after one attempt.
    failed.failedBeforeAnswer = true;
    FakeTime time;
    const LoopRun result = runLoop(policy(2, 7ms, 5s), Method::Get, withTimeout(30s), {failed, answer(200)}, time);
    EXPECT_EQ(result.outcome.response.getCode(), 200);
    EXPECT_EQ(time.sleeps, std::vector<milliseconds>{7ms});
}

// ---- The total timeout -------------------------------------------------------

struct DeadlineRow {
    std::string name;
    RetryPolicy retry;
    milliseconds totalTimeout;
    std::vector<Step> steps;
    std::function<milliseconds(milliseconds)> pick{}; // null: the jitter's limit
    microseconds oversleep{0};
    // From here on the fields are what the row expects, not what it sets up.
    int attempts = 0;
    int status = 0;
    // As asked for, so a row with an oversleep still lists the plain wait.
    std::vector<milliseconds> sleeps;
    // One per attempt, the first being the full total timeout.
    std::vector<milliseconds> timeouts;
};

void PrintTo(const DeadlineRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryLoopDeadlineTest : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(RetryLoopDeadlineTest, AllAttemptsAndWaitsEndWithinTheTotalTimeout) {
    const DeadlineRow& row = GetParam();
    FakeTime time;
    time.oversleep = row.oversleep;
    // An empty function must not replace the fake's default, as calling it would throw.
    if (row.pick) {
        time.pick = row.pick;
    }

    const LoopRun result = runLoop(row.retry, Method::Get, withTimeout(row.totalTimeout), row.steps, time);

    EXPECT_EQ(result.outcome.attempts, row.attempts);
    EXPECT_EQ(result.outcome.response.getCode(), row.status);
    EXPECT_EQ(time.sleeps, row.sleeps);
    // Shows that time already spent, by attempts and by sleeps, is taken off the next attempt's
    // timeout.
    EXPECT_EQ(result.timeouts(), row.timeouts);
    if (row.oversleep == 0us) {
        // deadlineAfter is used in place of a plain sum because the row with the longest timeout
        // would overflow the clock.
        EXPECT_LE(time.now(), detail::deadlineAfter(clockStart, row.totalTimeout));
    }
}

// The rows come in pairs around the deadline where possible, 1 us apart, so a comparison that is
// off by equality fails one of the two.
std::vector<DeadlineRow> deadlineRows() {
    const Step busy = answer(503);
    const Step done = answer(200);
    const auto busyFor = [](microseconds takes) { return answer(503, takes); };
    // What is left of the longest total after 1 ms of attempt and 5 ms of wait.
    const auto longestLeft = std::chrono::ceil<milliseconds>(SteadyTime::max() - (clockStart + 6ms));
    // A wait is taken only if it ends before the deadline: 4 ms + 6 ms reaches 10 ms and is
    // refused, while 3.999 ms + 6 ms leaves 1 us, handed on as 1 ms. In the row for rounding, each
    // round costs 150.5 ms, so 849.5, 699 and 548.5 ms are left and become 850, 699 and 549. With
    // waits of 60 ms, eight use up 480 of 500 ms and a ninth would end too late. After an
    // oversleep the time is looked at again, and the last answer stands if none is left.
    return {
        {.name = "a wait ending at the deadline is not taken",
         .retry = policy(3, 6ms, 6ms),
         .totalTimeout = 10ms,
         .steps = {busyFor(4000us), done},
         .attempts = 1,
         .status = 503,
         .sleeps = {},
         .timeouts = {10ms}},
        {.name = "a wait ending 1 us before it is taken",
         .retry = policy(3, 6ms, 6ms),
         .totalTimeout = 10ms,
         .steps = {busyFor(3999us), done},
         .attempts = 2,
         .status = 200,
         .sleeps = {6ms},
         .timeouts = {10ms, 1ms}},
        {.name = "a Retry-After ending at the deadline is not taken",
         .retry = policy(3, 0ms, 5s),
         .totalTimeout = 1500ms,
         .steps = {answerWithRetryAfter(503, "1", 500ms), done},
         .attempts = 1,
         .status = 503,
         .sleeps = {},
         .timeouts = {1500ms}},
        {.name = "a Retry-After ending 1 us before it is taken",
         .retry = policy(3, 0ms, 5s),
         .totalTimeout = 1500ms,
         .steps = {answerWithRetryAfter(503, "1", 499999us), done},
         .attempts = 2,
         .status = 200,
         .sleeps = {1s},
         .timeouts = {1500ms, 1ms}},
        {.name = "a Retry-After far past the deadline is not taken",
         .retry = policy(2, 0ms, 60s),
         .totalTimeout = 1s,
         .steps = {answerWithRetryAfter(503, "20"), done},
         .attempts = 1,
         .status = 503,
         .sleeps = {},
         .timeouts = {1s}},
        {.name = "each attempt gets what is left, rounded up",
         .retry = policy(4, 50ms, 50ms),
         .totalTimeout = 1s,
         .steps = {busyFor(100500us)},
         .attempts = 4,
         .status = 503,
         .sleeps = {50ms, 50ms, 50ms},
         .timeouts = {1000ms, 850ms, 699ms, 549ms}},
        // The last attempt runs out of time: a timeout, and no time for more.
        {.name = "slow answers, no backoff",
         .retry = policy(10, 0ms, 0ms),
         .totalTimeout = 1s,
         .steps = {busyFor(300ms)},
         .attempts = 4,
         .status = 0,
         .sleeps = {0ms, 0ms, 0ms},
         .timeouts = {1000ms, 700ms, 400ms, 100ms}},
        {.name = "random backoff far beyond the timeout",
         .retry = policy(10, 60s, 60s),
         .totalTimeout = 500ms,
         .steps = {busy},
         .attempts = 1,
         .status = 503,
         .sleeps = {},
         .timeouts = {500ms}},
        {.name = "short random waits while they end before it",
         .retry = policy(10, 60s, 60s),
         .totalTimeout = 500ms,
         .steps = {busy},
         .pick = [](milliseconds) { return 60ms; },
         .attempts = 9,
         .status = 503,
         .sleeps = std::vector<milliseconds>(8, 60ms),
         .timeouts = {500ms, 440ms, 380ms, 320ms, 260ms, 200ms, 140ms, 80ms, 20ms}},
        {.name = "a sleep running on to the deadline ends the attempts",
         .retry = policy(3, 5ms, 5ms),
         .totalTimeout = 10ms,
         .steps = {busyFor(1ms), done},
         .oversleep = 4ms,
         .attempts = 1,
         .status = 503,
         .sleeps = {5ms},
         .timeouts = {10ms}},
        {.name = "a sleep running on to 1 us before it leaves 1 ms",
         .retry = policy(3, 5ms, 5ms),
         .totalTimeout = 10ms,
         .steps = {busyFor(1ms), done},
         .oversleep = 3999us,
         .attempts = 2,
         .status = 200,
         .sleeps = {5ms},
         .timeouts = {10ms, 1ms}},
        {.name = "the longest total timeout",
         .retry = policy(2, 5ms, 5ms),
         .totalTimeout = milliseconds::max(),
         .steps = {busyFor(1ms), done},
         .attempts = 2,
         .status = 200,
         .sleeps = {5ms},
         .timeouts = {milliseconds::max(), longestLeft}},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryLoopDeadlineTest, ::testing::ValuesIn(deadlineRows()),
                         TestSupport::rowName<DeadlineRow>);

TEST(RetryDeadlineAfter, SaturatesAtTheClocksEnd) {
    // Rounded down to whole milliseconds, so clockStart + room may fall just short of the clock's
    // end.
    const auto room = std::chrono::duration_cast<milliseconds>(SteadyTime::max() - clockStart);
    EXPECT_EQ(detail::deadlineAfter(clockStart, 0ms), clockStart);
    EXPECT_EQ(detail::deadlineAfter(clockStart, 5ms), clockStart + 5ms);
    // One millisecond less than the room still gives the exact sum, so saturation does not begin
    // too early.
    EXPECT_EQ(detail::deadlineAfter(clockStart, room - 1ms), clockStart + (room - 1ms));
    // The room itself already gives the clock's end, including the fraction lost in rounding.
    EXPECT_EQ(detail::deadlineAfter(clockStart, room), SteadyTime::max());
    // Added directly, this many milliseconds would overflow the clock's finer unit.
    EXPECT_EQ(detail::deadlineAfter(clockStart, milliseconds::max()), SteadyTime::max());
}

// ---- Jitter ------------------------------------------------------------------

// Every value from zero to the limit, both included, and none beyond it.
TEST(RetryJitter, DrawsFromZeroToTheLimit) {
    detail::Jitter jitter;
    // A negative limit is treated like zero and yields only 0.
    for (const milliseconds limit : {-5ms, 0ms, 1ms, 7ms}) {
        SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
        std::set<milliseconds::rep> seen;
        // At most eight different values are possible here, so with draws spread evenly 2000 of
        // them miss one with a negligible chance.
        for (int i = 0; i < 2000; ++i) {
            seen.insert(jitter.upTo(limit).count());
        }
        // Zero is always expected, and for limits of zero or less the loop below adds nothing to
        // it.
        std::set<milliseconds::rep> expected{0};
        for (milliseconds::rep value = 1; value <= limit.count(); ++value) {
            expected.insert(value);
        }
        EXPECT_EQ(seen, expected);
    }
    // An hour holds 3.6 million millisecond values, too many to see each one, so only the bounds
    // are checked.
    for (int i = 0; i < 2000; ++i) {
        const milliseconds drawn = jitter.upTo(1h);
        ASSERT_GE(drawn, 0ms);
        ASSERT_LE(drawn, 1h);
    }
}

// One Jitter is shared with no lock around it, so upTo itself has to cope with calls from several
// threads.
TEST(RetryJitter, DrawsForManyThreadsAtOnce) {
    detail::Jitter jitter;
    constexpr int threads = 4;
    // Each worker writes only to its own element, so the counting needs no lock.
    std::vector<int> outOfRange(threads, 0);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it while workers run. The rest
        // is captured by reference and lives until after the joins.
        workers.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                const milliseconds drawn = jitter.upTo(3ms);
                outOfRange[static_cast<std::size_t>(t)] += drawn < 0ms || drawn > 3ms ? 1 : 0;
            }
        });
    }
    // All workers must have finished before the counts are read and before the vector and the
    // jitter they refer to go away.
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const int count : outOfRange) {
        EXPECT_EQ(count, 0);
    }
}

} // namespace
} // namespace Qelt
