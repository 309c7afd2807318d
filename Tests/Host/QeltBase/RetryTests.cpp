// The HTTP client's retry policy against real servers on loopback: that the
// client wires the retry loop to its transport, its clocks and the platform's
// reading of HTTP dates (a passing fault tried again and the answer
// delivered, a POST not, Retry-After from a real answer, the total timeout
// over all attempts), and which transport failures count as passing. The
// loop's arithmetic is in RetryLoopTests.cpp. Runs over the transport of the
// build.

#include "RunRequest.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/Platform.h>
#include <TestSupport/RawAnswerServer.h>
#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Method = HTTPRequest::Method;
using TestSupport::LoopbackHttpServer;
using TestSupport::RawAnswerServer;
using TestSupport::RawScript;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

const char* verbOf(Method method) {
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Delete:
        return "DELETE";
    }
    return "?";
}

HTTPClientOptions retrying(int maxAttempts, std::chrono::milliseconds initialBackoff = 1ms,
                           std::chrono::milliseconds maxBackoff = 5ms) {
    HTTPClientOptions options;
    options.setRetry(
        RetryPolicy().setMaxAttempts(maxAttempts).setInitialBackoff(initialBackoff).setMaxBackoff(maxBackoff));
    return options;
}

HTTPResponse call(HTTPClient& client, Method method, const std::string& url, std::uint32_t timeoutMs = 0) {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(method);
    request.setURL(url);
    if (method == Method::Put || method == Method::Post) {
        request.setData(R"({"value":"dark"})");
    }
    request.timeoutMs = timeoutMs;
    return runRequest(client, request);
}

// Answers its first `failures` requests with `status` (and these headers),
// every later one with 200, and notes when each request arrived.
class FlakyServer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    FlakyServer(int status, int failures, Headers headers = {}, std::chrono::milliseconds delay = 0ms)
        : m_status(status), m_failures(failures), m_headers(std::move(headers)), m_delay(delay),
          m_server([this](const RecordedRequest&) { return answer(); }) {}

    std::string url() const { return m_server.baseUrl() + "/v1/item"; }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

    std::vector<Clock::time_point> arrivals() const {
        const std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

private:
    ScriptedResponse answer() {
        const std::lock_guard lock(m_mutex);
        m_arrivals.push_back(Clock::now());
        if (static_cast<int>(m_arrivals.size()) <= m_failures) {
            return {m_status, "not now", m_headers, m_delay, false};
        }
        return {200, "done", {}, {}, false};
    }

    const int m_status;
    const int m_failures;
    const Headers m_headers;
    const std::chrono::milliseconds m_delay;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_arrivals;
    // Last: it calls answer() from its own threads as soon as it runs.
    LoopbackHttpServer m_server;
};

// ---- Statuses that say "later" -------------------------------------------

TEST(RetriedStatus, APassingFaultIsTriedAgainAndTheAnswerDelivered) {
    {
        const FlakyServer server(503, 2);
        HTTPClient client(true);
        EXPECT_EQ(call(client, Method::Put, server.url()).getCode(), 503);
        EXPECT_EQ(server.requests().size(), 1U);
    }
    {
        const FlakyServer server(503, 2);
        HTTPClient client(true, retrying(3));
        const HTTPResponse response = call(client, Method::Put, server.url());
        EXPECT_EQ(response.getCode(), 200) << response.getData();
        EXPECT_EQ(response.getData(), "done");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3U);
        // Each attempt is the whole request again, body included.
        for (const RecordedRequest& request : requests) {
            EXPECT_EQ(request.method, "PUT");
            EXPECT_EQ(request.target, "/v1/item");
            EXPECT_EQ(request.body, R"({"value":"dark"})");
        }
    }
    {
        const FlakyServer server(429, 2);
        HTTPClient client(true, retrying(2));
        const HTTPResponse response = call(client, Method::Get, server.url());
        EXPECT_EQ(response.getCode(), 429);
        EXPECT_EQ(response.getData(), "not now");
        EXPECT_EQ(server.requests().size(), 2U);
    }
}

TEST(RetriedStatus, APostIsNeverTriedAgain) {
    for (const int status : {503, 429}) {
        SCOPED_TRACE(status);
        const FlakyServer server(status, 1);
        HTTPClient client(true, retrying(3));
        EXPECT_EQ(call(client, Method::Post, server.url()).getCode(), status);
        EXPECT_EQ(server.requests().size(), 1U);
    }
}

// ---- Transport failures ----------------------------------------------------

struct TransportRow {
    std::string name;
    std::vector<RawScript> scripts; // one per connection, the last repeated
    Method method;
    std::size_t attempts;
    // Nothing where the transports differ in what they make of the answer.
    std::optional<int> status;
};

void PrintTo(const TransportRow& row, std::ostream* out) {
    *out << row.name;
}

class TransportFailureRetryTest : public ::testing::TestWithParam<TransportRow> {};

TEST_P(TransportFailureRetryTest, RetriesOnlyWhenNoAnswerArrived) {
    const TransportRow& row = GetParam();
    const RawAnswerServer server(row.scripts);
    HTTPClientOptions options = retrying(3);
    options.setTotalTimeout(5s);
    options.setMaxResponseBytes(std::size_t{64} * 1024);
    HTTPClient client(true, options);

    const HTTPResponse response = call(client, row.method, server.url() + "item");

    EXPECT_EQ(server.connectionCount(), row.attempts) << response.getData();
    EXPECT_EQ(server.requests().size(), row.attempts);
    if (row.status) {
        EXPECT_EQ(response.getCode(), *row.status) << response.getData();
    }
}

std::vector<TransportRow> transportRows() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const RawScript closes;
    const RawScript resets = RawScript().reset();
    const RawScript answers = RawScript().send(ok + "Content-Length: 2\r\n\r\nok");
    return {
        {"closed with no answer", {closes}, Method::Get, 3, 0},
        {"reset with no answer", {resets}, Method::Delete, 3, 0},
        {"closed with no answer, then answers", {closes, answers}, Method::Put, 2, 200},
        {"reset with no answer, then answers", {resets, answers}, Method::Get, 2, 200},
        {"POST closed with no answer", {closes, answers}, Method::Post, 1, 0},
        {"body cut short", {RawScript().send(ok + "Content-Length: 100\r\n\r\nshort"), answers}, Method::Get, 1, 0},
        {"reset mid-body",
         {RawScript().send(ok + "Content-Length: 100\r\n\r\nshort").pause(100ms).reset(), answers},
         Method::Get,
         1,
         0},
        {"body over the cap",
         {RawScript().send(ok + "Content-Length: 100000\r\n\r\n" + std::string(100'000, 'b')), answers},
         Method::Get,
         1,
         0},
        {"conflicting Content-Length",
         {RawScript().send(ok + "Content-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld"), answers},
         Method::Get,
         1,
         0},
        {"no status line", {RawScript().send("garbage, not HTTP at all\r\n\r\n"), answers}, Method::Get, 1, 0},
        // Wine's WinHTTP takes headers cut off by the close as complete.
        {"header section cut off", {RawScript().send(ok + "X-Cut: ab"), answers}, Method::Get, 1, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, TransportFailureRetryTest, ::testing::ValuesIn(transportRows()),
                         TestSupport::rowName<TransportRow>);

// ---- A kept-alive connection dropped under a request -------------------------

// A server may close a kept-alive connection just as the client reuses it: it
// reads the request, then closes without a byte of an answer. libcurl then
// sends the request once more on a new connection, whatever the retry policy,
// so one call reaches the server twice, as RFC 9110 allows for the idempotent
// methods; a POST, which it does not allow, goes on a new connection from the
// start. WinHTTP (as Wine's behaves) sends nothing again: the call fails
// with status 0 as a request that got no answer, which a retry policy tries
// again unless it is a POST.
TEST(ReusedConnection, ARequestDroppedUnansweredIsNeverSentTwiceIfItIsAPost) {
    struct Case {
        Method method;
        int maxAttempts;
        int status;
        std::size_t requestsReceived;
    };
#ifdef _WIN32
    const std::vector<Case> cases{{Method::Get, 1, 0, 2},  {Method::Put, 1, 0, 2},   {Method::Delete, 1, 0, 2},
                                  {Method::Post, 1, 0, 2}, {Method::Get, 2, 204, 3}, {Method::Post, 2, 0, 2}};
#else
    const std::vector<Case> cases{{Method::Get, 1, 204, 3},  {Method::Put, 1, 204, 3}, {Method::Delete, 1, 204, 3},
                                  {Method::Post, 1, 204, 2}, {Method::Get, 2, 204, 3}, {Method::Post, 2, 204, 2}};
#endif
    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(verbOf(c.method)) + ", attempts " + std::to_string(c.maxAttempts));
        // The first connection answers one request and drops the next.
        const RawAnswerServer server({RawScript().send(answer).readRequest(), RawScript().send(answer)});
        HTTPClient client(true, retrying(c.maxAttempts));

        EXPECT_EQ(call(client, c.method, server.url() + "first").getCode(), 204);
        const HTTPResponse second = call(client, c.method, server.url() + "second");

        EXPECT_EQ(second.getCode(), c.status) << second.getData();
        EXPECT_EQ(server.requests().size(), c.requestsReceived);
    }
}

// ---- Retry-After -----------------------------------------------------------

// The three forms of an HTTP date: IMF-fixdate, the obsolete RFC 850 form
// (two-digit year) and asctime's.
enum class DateForm { Imf, Rfc850, Asctime };

std::string httpDate(std::chrono::system_clock::time_point when, DateForm form) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 7> longWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                             "Thursday", "Friday", "Saturday"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    const unsigned weekday = std::chrono::weekday(day).c_encoding();
    const auto dayOfMonth = static_cast<unsigned>(date.day());
    const char* month = months.at(static_cast<unsigned>(date.month()) - 1);
    const int year = static_cast<int>(date.year());
    const auto hours = static_cast<long>(time.hours().count());
    const auto minutes = static_cast<long>(time.minutes().count());
    const auto secs = static_cast<long>(time.seconds().count());
    std::array<char, 64> text{};
    switch (form) {
    case DateForm::Imf:
        std::snprintf(text.data(), text.size(), "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", weekdays.at(weekday),
                      dayOfMonth, month, year, hours, minutes, secs);
        break;
    case DateForm::Rfc850:
        std::snprintf(text.data(), text.size(), "%s, %02u-%s-%02d %02ld:%02ld:%02ld GMT", longWeekdays.at(weekday),
                      dayOfMonth, month, year % 100, hours, minutes, secs);
        break;
    case DateForm::Asctime:
        std::snprintf(text.data(), text.size(), "%s %s %2u %02ld:%02ld:%02ld %04d", weekdays.at(weekday), month,
                      dayOfMonth, hours, minutes, secs, year);
        break;
    }
    return text.data();
}

// With no backoff of its own, the client waits what Retry-After asks, up to
// maxBackoff.
TEST(RetryAfterFromAnAnswer, IsWaitedUpToTheMaximum) {
    const FlakyServer server(503, 1, {{"Retry-After", "1"}});
    HTTPClientOptions options = retrying(2, 0ms, 30ms);
    options.setTotalTimeout(10s);
    HTTPClient client(true, options);

    const HTTPResponse response = call(client, Method::Get, server.url());

    EXPECT_EQ(response.getCode(), 200) << response.getData();
    const auto arrivals = server.arrivals();
    ASSERT_EQ(arrivals.size(), 2U);
    // The wait asked for, less a margin for clocks.
    EXPECT_GE(arrivals[1] - arrivals[0], 20ms);
}

struct RetryAfterRow {
    std::string name;
    std::function<std::string()> value;
    // A wait read from the header ends past the total timeout and is not
    // taken; anything else leaves the wait to the backoff, here none.
    bool readAsAWait;
    // Why Wine's WinHTTP cannot read this date, when it cannot.
    const char* wineCannot = nullptr;
};

void PrintTo(const RetryAfterRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryAfterReadingTest : public ::testing::TestWithParam<RetryAfterRow> {};

TEST_P(RetryAfterReadingTest, ReadsDelaySecondsAndEachFormOfHttpDate) {
    const RetryAfterRow& row = GetParam();
    if (row.wineCannot != nullptr && TestSupport::runningUnderWine()) {
        GTEST_SKIP() << row.wineCannot;
    }
    const FlakyServer server(503, 1, {{"Retry-After", row.value()}});
    HTTPClientOptions options = retrying(2, 0ms, 60s);
    options.setTotalTimeout(2s);
    HTTPClient client(true, options);

    const HTTPResponse response = call(client, Method::Get, server.url());

    EXPECT_EQ(response.getCode(), row.readAsAWait ? 503 : 200) << response.getData();
    EXPECT_EQ(server.requests().size(), row.readAsAWait ? 1U : 2U);
}

std::vector<RetryAfterRow> retryAfterRows() {
    using std::chrono::system_clock;
    const auto inAnHour = [](DateForm form) { return [form] { return httpDate(system_clock::now() + 1h, form); }; };
    const auto pastDate = [](DateForm form) { return [form] { return httpDate(system_clock::now() - 48h, form); }; };
    const auto text = [](const char* value) { return [value] { return std::string(value); }; };
    return {
        {"seconds past the total timeout", text("20"), true},
        {"IMF-fixdate ahead", inAnHour(DateForm::Imf), true},
        {"RFC 850 date ahead", inAnHour(DateForm::Rfc850), true,
         "Wine's WinHttpTimeToSystemTime does not read the RFC 850 form"},
        {"asctime date ahead", inAnHour(DateForm::Asctime), true,
         "Wine's WinHttpTimeToSystemTime does not read the asctime form"},
        {"IMF-fixdate past", pastDate(DateForm::Imf), false},
        {"RFC 850 date past", pastDate(DateForm::Rfc850), false},
        {"asctime date past", pastDate(DateForm::Asctime), false},
        {"not a wait", text("soon"), false},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryAfterReadingTest, ::testing::ValuesIn(retryAfterRows()),
                         TestSupport::rowName<RetryAfterRow>);

// ---- The total timeout -----------------------------------------------------

struct DeadlineRow {
    std::string name;
    // The server always answers 503, after this delay.
    std::chrono::milliseconds answerDelay;
    std::chrono::milliseconds clientTimeout;
    std::uint32_t requestTimeoutMs; // 0: the client's
};

void PrintTo(const DeadlineRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryDeadlineTest : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(RetryDeadlineTest, AllAttemptsAndWaitsEndWithinTheTotalTimeout) {
    const DeadlineRow& row = GetParam();
    const FlakyServer server(503, INT_MAX, {}, row.answerDelay);
    HTTPClientOptions options = retrying(10, 0ms, 0ms);
    options.setTotalTimeout(row.clientTimeout);
    HTTPClient client(true, options);
    const auto deadline =
        row.requestTimeoutMs != 0 ? std::chrono::milliseconds(row.requestTimeoutMs) : row.clientTimeout;

    const auto started = Clock::now();
    const HTTPResponse response = call(client, Method::Get, server.url(), row.requestTimeoutMs);
    const auto elapsed = Clock::now() - started;

    // The last attempt's outcome: the 503, or a timeout when the time ran
    // out during the attempt.
    EXPECT_TRUE(response.getCode() == 503 || response.getCode() == 0) << response.getCode();
    // Generous: this shows the deadline holds, not how fast anything is.
    EXPECT_LT(elapsed, deadline + 4s);
    EXPECT_GE(server.requests().size(), 1U);
    EXPECT_LT(server.requests().size(), 10U);
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryDeadlineTest,
                         ::testing::Values(DeadlineRow{"slow answers", 20ms, 100ms, 0},
                                           DeadlineRow{"slow answers, the request's own timeout", 20ms, 60s, 100}),
                         TestSupport::rowName<DeadlineRow>);

// ---- Many threads ------------------------------------------------------------

TEST(RetryThreads, ManyThreadsRetryThroughOneClient) {
    std::mutex mutex;
    std::map<std::string, int> seen;
    LoopbackHttpServer server([&](const RecordedRequest& request) -> ScriptedResponse {
        const std::lock_guard lock(mutex);
        if (seen[request.target]++ == 0) {
            return {503, "", {}, {}, false};
        }
        return {200, request.target, {}, {}, false};
    });
    HTTPClient client(true, retrying(3, 1ms, 4ms));

    constexpr int threads = 8;
    constexpr int perThread = 10;
    std::vector<int> good(threads, 0);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                const HTTPResponse response = call(client, Method::Get, server.baseUrl() + target);
                good[static_cast<std::size_t>(t)] += response.getCode() == 200 && response.getData() == target ? 1 : 0;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const int count : good) {
        EXPECT_EQ(count, perThread);
    }
    EXPECT_EQ(server.requests().size(), std::size_t{2} * threads * perThread);
}

// A service failing for everyone: 64 threads, each allowed three attempts,
// send no more retries than the client's budget holds.
TEST(RetryBudget, BoundsTheRetriesOfAllThreadsAgainstAServiceThatAlwaysFails) {
    const LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{503, "", {}, {}, false}; });
    HTTPClientOptions options = retrying(3, 0ms, 0ms);
    options.setRetry(RetryPolicy(options.retry()).setBudgetTokens(100).setRetryCost(5));
    std::atomic<int> refused{0};
    options.setOnRequestFinished([&](const RequestRecord& record) { refused += record.retryRefused() ? 1 : 0; });
    HTTPClient client(true, options);

    constexpr std::size_t threads = 64;
    std::vector<std::thread> callers;
    callers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        callers.emplace_back([&] { EXPECT_EQ(call(client, Method::Get, server.baseUrl() + "/down").getCode(), 503); });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    // 64 first attempts and 100 / 5 = 20 retries, against 192 without a budget.
    EXPECT_EQ(server.requests().size(), threads + 20);
    EXPECT_GT(refused.load(), 0);
}

// ---- Policies refused ------------------------------------------------------

TEST(RetryPolicyCheck, RefusesPoliciesOutOfRange) {
    struct Case {
        const char* name;
        int maxAttempts;
        std::chrono::milliseconds initialBackoff;
        std::chrono::milliseconds maxBackoff;
        bool valid;
    };
    const std::vector<Case> cases{
        {"no attempt", 0, 100ms, 5s, false},
        {"negative attempts", -1, 100ms, 5s, false},
        {"too many attempts", 11, 100ms, 5s, false},
        {"negative initial backoff", 3, -1ms, 5s, false},
        {"negative maximum backoff", 3, 0ms, -1ms, false},
        {"initial above the maximum", 3, 2s, 1s, false},
        {"maximum over an hour", 3, 100ms, 3'600'001ms, false},
        {"the most attempts", 10, 100ms, 5s, true},
        {"no backoff at all", 3, 0ms, 0ms, true},
        {"the longest backoff", 3, 1h, 1h, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HTTPClientOptions options = retrying(c.maxAttempts, c.initialBackoff, c.maxBackoff);
        if (c.valid) {
            EXPECT_NO_THROW(HTTPClient(true, options));
        } else {
            EXPECT_THROW(HTTPClient(true, options), std::invalid_argument);
        }
    }
    for (const RetryPolicy& refused : {RetryPolicy().setRetriedStatuses({503, 200}), RetryPolicy().setBudgetTokens(-1),
                                       RetryPolicy().setRetryCost(0)}) {
        EXPECT_THROW(HTTPClient(true, HTTPClientOptions().setRetry(refused)), std::invalid_argument);
    }
}

} // namespace
} // namespace Qelt
