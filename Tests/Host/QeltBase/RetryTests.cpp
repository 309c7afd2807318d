// The HTTP client's retry policy against real servers on loopback: which
// outcomes are tried again and which are not, how long the client waits in
// between (Retry-After, the backoff's cap) and that the total timeout bounds
// all attempts and waits together. Runs over the transport of the build.

#include <TestSupport/RowName.h>
#include "RunRequest.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/Platform.h>
#include <TestSupport/RawAnswerServer.h>

#include <gtest/gtest.h>

#include <array>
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
    options.retry.maxAttempts = maxAttempts;
    options.retry.initialBackoff = initialBackoff;
    options.retry.maxBackoff = maxBackoff;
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

struct StatusRow {
    std::string name;
    int status;
    Method method;
};

void PrintTo(const StatusRow& row, std::ostream* out) {
    *out << row.name;
}

class RetriedStatusTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(RetriedStatusTest, OneAttemptByDefaultThenAsManyAsAllowed) {
    const StatusRow& row = GetParam();
    {
        const FlakyServer server(row.status, 2);
        HTTPClient client(true);
        EXPECT_EQ(call(client, row.method, server.url()).getCode(), row.status);
        EXPECT_EQ(server.requests().size(), 1U);
    }
    {
        const FlakyServer server(row.status, 2);
        HTTPClient client(true, retrying(3));
        const HTTPResponse response = call(client, row.method, server.url());
        EXPECT_EQ(response.getCode(), 200) << response.getData();
        EXPECT_EQ(response.getData(), "done");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3U);
        // Each attempt is the whole request again, body included.
        for (const RecordedRequest& request : requests) {
            EXPECT_EQ(request.method, verbOf(row.method));
            EXPECT_EQ(request.target, "/v1/item");
            EXPECT_EQ(request.body, requests.front().body);
        }
    }
    {
        const FlakyServer server(row.status, 2);
        HTTPClient client(true, retrying(2));
        const HTTPResponse response = call(client, row.method, server.url());
        EXPECT_EQ(response.getCode(), row.status);
        EXPECT_EQ(response.getData(), "not now");
        EXPECT_EQ(server.requests().size(), 2U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetriedStatusTest,
    ::testing::Values(StatusRow{"503 GET", 503, Method::Get}, StatusRow{"503 PUT", 503, Method::Put},
                      StatusRow{"503 DELETE", 503, Method::Delete}, StatusRow{"408 GET", 408, Method::Get},
                      StatusRow{"429 PUT", 429, Method::Put}, StatusRow{"502 GET", 502, Method::Get},
                      StatusRow{"504 DELETE", 504, Method::Delete}),
    TestSupport::rowName<StatusRow>);

class NotRetriedStatusTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(NotRetriedStatusTest, MakesOneAttempt) {
    const StatusRow& row = GetParam();
    const FlakyServer server(row.status, 1);
    HTTPClient client(true, retrying(3));
    EXPECT_EQ(call(client, row.method, server.url()).getCode(), row.status);
    EXPECT_EQ(server.requests().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotRetriedStatusTest,
    ::testing::Values(StatusRow{"500 GET", 500, Method::Get}, StatusRow{"404 GET", 404, Method::Get},
                      StatusRow{"409 PUT", 409, Method::Put}, StatusRow{"501 DELETE", 501, Method::Delete},
                      StatusRow{"503 POST", 503, Method::Post}, StatusRow{"429 POST", 429, Method::Post}),
    TestSupport::rowName<StatusRow>);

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
    options.totalTimeout = 5s;
    options.maxResponseBytes = std::size_t{64} * 1024;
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

INSTANTIATE_TEST_SUITE_P(Rows, TransportFailureRetryTest, ::testing::ValuesIn(transportRows()), TestSupport::rowName<TransportRow>);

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

// An IMF-fixdate, as servers send in Retry-After.
std::string httpDate(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
                  weekdays.at(weekday(day).c_encoding()), static_cast<unsigned>(date.day()),
                  months.at(static_cast<unsigned>(date.month()) - 1), static_cast<int>(date.year()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text.data();
}

struct RetryAfterRow {
    std::string name;
    std::function<std::string()> value;
    std::chrono::milliseconds maxBackoff;
    // Generous: the wait asked for, less a margin for clocks and whole seconds.
    std::chrono::milliseconds leastGap;
};

void PrintTo(const RetryAfterRow& row, std::ostream* out) {
    *out << row.name;
}

class RetryAfterTest : public ::testing::TestWithParam<RetryAfterRow> {};

// With no backoff of its own, the client waits only what Retry-After asks,
// up to maxBackoff. A wait not capped (30 s or more) would pass the total
// timeout, and the 503 would come back instead of the 200.
TEST_P(RetryAfterTest, WaitsWhatTheServerAsksUpToTheMaximum) {
    const RetryAfterRow& row = GetParam();
    const FlakyServer server(503, 1, {{"Retry-After", row.value()}});
    HTTPClientOptions options = retrying(2, 0ms, row.maxBackoff);
    options.totalTimeout = 10s;
    HTTPClient client(true, options);

    const HTTPResponse response = call(client, Method::Get, server.url());

    EXPECT_EQ(response.getCode(), 200) << response.getData();
    const auto arrivals = server.arrivals();
    ASSERT_EQ(arrivals.size(), 2U);
    EXPECT_GE(arrivals[1] - arrivals[0], row.leastGap);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetryAfterTest,
    ::testing::Values(
        RetryAfterRow{"seconds", [] { return std::string("1"); }, 5s, 900ms},
        RetryAfterRow{"HTTP date", [] { return httpDate(std::chrono::system_clock::now() + 2s); }, 5s, 900ms},
        RetryAfterRow{"seconds over the maximum", [] { return std::string("30"); }, 200ms, 150ms},
        RetryAfterRow{"huge seconds", [] { return std::string("99999999999999999999999"); }, 200ms, 150ms},
        RetryAfterRow{"HTTP date over the maximum", [] { return httpDate(std::chrono::system_clock::now() + 60s); },
                      200ms, 150ms},
        RetryAfterRow{"past HTTP date", [] { return std::string("Sun, 06 Nov 1994 08:49:37 GMT"); }, 30s, 0ms},
        RetryAfterRow{"not a wait", [] { return std::string("soon"); }, 30s, 0ms},
        RetryAfterRow{"negative seconds", [] { return std::string("-5"); }, 30s, 0ms},
        RetryAfterRow{"fractional seconds", [] { return std::string("1.5"); }, 30s, 0ms}),
    TestSupport::rowName<RetryAfterRow>);

// ---- The total timeout -----------------------------------------------------

struct DeadlineRow {
    std::string name;
    // The server always answers 503, after this delay.
    std::chrono::milliseconds answerDelay;
    std::chrono::milliseconds initialBackoff;
    std::chrono::milliseconds maxBackoff;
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
    HTTPClientOptions options = retrying(10, row.initialBackoff, row.maxBackoff);
    options.totalTimeout = row.clientTimeout;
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

INSTANTIATE_TEST_SUITE_P(
    Rows, RetryDeadlineTest,
    ::testing::Values(DeadlineRow{"slow answers, no backoff", 300ms, 0ms, 0ms, 1s, 0},
                      DeadlineRow{"slow answers, the request's own timeout", 300ms, 0ms, 0ms, 60s, 1000},
                      DeadlineRow{"random backoff far beyond the timeout", 0ms, 60s, 60s, 500ms, 0}),
    TestSupport::rowName<DeadlineRow>);

TEST(RetryDeadline, AWaitThatWouldPassTheDeadlineIsNotTaken) {
    const FlakyServer server(503, 1, {{"Retry-After", "20"}});
    HTTPClientOptions options = retrying(2, 0ms, 60s);
    options.totalTimeout = 1s;
    HTTPClient client(true, options);

    const auto started = Clock::now();
    const HTTPResponse response = call(client, Method::Get, server.url());

    EXPECT_EQ(response.getCode(), 503);
    EXPECT_EQ(server.requests().size(), 1U);
    // Well short of the wait asked for: the client did not sleep through it.
    EXPECT_LT(Clock::now() - started, 10s);
}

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
}

} // namespace
} // namespace Qelt
