// What a server needs of the client per call, against real servers on
// loopback: the bounded connection pool, a RequestScope's deadline,
// cancellation and trace headers, cancelAll() and the generated request ID.
#include "LogCapture.h"
#include "RunRequest.h"

#include <Qelt/HTTPClient.h>
#include <Qelt/RequestScope.h>
#include <Qelt/TraceContext.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/Platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::LoopbackHttpServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

HTTPRequest get(const std::string& url) {
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(HTTPRequest::Method::Get);
    request.setURL(url);
    return request;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The records of the requests a client made, from its hook.
class Records {
public:
    HTTPClientOptions& observe(HTTPClientOptions& options) {
        return options.setOnRequestFinished([this](const RequestRecord& record) {
            const std::lock_guard lock(m_mutex);
            m_records.push_back(record);
        });
    }
    std::vector<RequestRecord> all() const {
        const std::lock_guard lock(m_mutex);
        return m_records;
    }
    RequestRecord last() const {
        const std::lock_guard lock(m_mutex);
        return m_records.empty() ? RequestRecord() : m_records.back();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RequestRecord> m_records;
};

// Runs call on that many threads, started together however slowly threads
// start (under sanitizers), and waits for them all.
void callTogether(std::size_t threads, const std::function<void()>& call) {
    std::latch ready(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> callers;
    callers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        callers.emplace_back([&] {
            ready.arrive_and_wait();
            call();
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
}

// ---- The bounded pool ------------------------------------------------------

TEST(ConnectionPoolTest, TwoHundredThreadsShareSixteenConnections) {
    const LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{200, "ok", {}, 20ms}; });
    Records records;
    HTTPClientOptions options;
    options.setMaxConnections(16);
    HTTPClient client(true, records.observe(options));

    constexpr std::size_t threads = 200;
    std::atomic<std::size_t> answered{0};
    callTogether(threads, [&] {
        if (runRequest(client, get(server.baseUrl() + "/pooled")).getCode() == 200) {
            ++answered;
        }
    });
    EXPECT_EQ(answered.load(), threads);
    EXPECT_LE(server.mostOpenConnections(), 16U);
    // Most of them had to wait for one, and said so.
    std::size_t waited = 0;
    for (const RequestRecord& record : records.all()) {
        waited += record.connectionWait() > 0us ? 1U : 0U;
    }
    EXPECT_GT(waited, threads / 2);
}

// Calls that get no connection within their deadline fail without sending
// anything; every call ends within its deadline.
TEST(ConnectionPoolTest, ACallThatGetsNoConnectionInTimeFailsAndSendsNothing) {
    const LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{200, "ok", {}, 50ms}; });
    Records records;
    HTTPClientOptions options;
    options.setMaxConnections(4);
    HTTPClient client(true, records.observe(options));

    constexpr std::size_t threads = 64;
    constexpr auto deadline = 300ms;
    std::atomic<int> late{0};
    callTogether(threads, [&] {
        const auto started = Clock::now();
        RequestScope scope;
        scope.setTimeout(deadline);
        const HTTPResponse response = runRequest(client, get(server.baseUrl() + "/slow"));
        // Generous slack for loaded machines and sanitizers: what must
        // not happen is a wait of the client's own 30 s.
        if (Clock::now() - started > deadline + 2s) {
            ++late;
        }
        if (response.getCode() == 0) {
            EXPECT_TRUE(contains(response.getData(), "Timeout was reached")) << response.getData();
        }
    });
    // (The server's count of open connections is no measure here: a
    // connection the client closed on a timeout stays open on its side until
    // its 50 ms answer is due.)
    EXPECT_EQ(late.load(), 0);

    std::size_t answered = 0;
    std::size_t unsent = 0;
    for (const RequestRecord& record : records.all()) {
        answered += record.status() == 200 ? 1U : 0U;
        if (record.status() == 0) {
            EXPECT_EQ(record.failure(), RequestFailure::Timeout);
        }
        unsent += record.status() == 0 && record.bytesSent() == 0 ? 1U : 0U;
    }
    EXPECT_GT(unsent, 0U) << "4 connections of 50 ms each serve some 24 calls in 300 ms, not 64";
    // What the server saw: the answered calls, and those that timed out once sent.
    EXPECT_EQ(server.requests().size(), threads - unsent);
    EXPECT_GE(server.requests().size(), answered);
}

TEST(ConnectionPoolTest, NoConnectionsAtAllIsRefused) {
    HTTPClientOptions options;
    options.setMaxConnections(0);
    EXPECT_THROW(HTTPClient(true, options), std::invalid_argument);
}

// ---- Deadlines -------------------------------------------------------------

TEST(RequestScopeTest, TheScopesDeadlineNarrowsTheClientsTimeout) {
    const LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{200, "late", {}, 5s}; });
    Records records;
    HTTPClientOptions options;
    HTTPClient client(true, records.observe(options));

    const auto started = Clock::now();
    RequestScope outer;
    outer.setTimeout(10s);
    {
        RequestScope inner;
        inner.setTimeout(200ms);
        const HTTPResponse response = runRequest(client, get(server.baseUrl() + "/slow"));
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_TRUE(contains(response.getData(), "Timeout was reached")) << response.getData();
    }
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_EQ(records.last().failure(), RequestFailure::Timeout);
}

TEST(RequestScopeTest, ADeadlineAlreadyPassedFailsAtOnceAndSendsNothing) {
    const LoopbackHttpServer server;
    Records records;
    HTTPClientOptions options;
    HTTPClient client(true, records.observe(options));
    RequestScope scope;
    scope.setDeadline(Clock::now() - 1ms);
    const HTTPResponse response = runRequest(client, get(server.baseUrl() + "/late"));
    EXPECT_EQ(response.getCode(), 0);
    EXPECT_TRUE(contains(response.getData(), "deadline")) << response.getData();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(records.last().failure(), RequestFailure::Timeout);
    EXPECT_EQ(records.last().attempts(), 0);
}

// ---- Cancellation ----------------------------------------------------------

// Each way a call can be stopped from another thread while it waits: on a
// slow answer, for a connection, or between attempts. Each ends promptly as
// cancelled, and is not made again.
TEST(CancellationTest, ACallIsStoppedPromptlyFromAnotherThreadWhereverItWaits) {
    struct Case {
        const char* name;
        // What the server answers for /stuck.
        ScriptedResponse stuck;
        // A call made first, on another thread, that holds the only connection.
        bool occupyTheConnection;
        // Cancels through the client instead of the scope's source.
        bool cancelAll;
        // Wine's WinHTTP does not end a synchronous call when its request
        // handle is closed from another thread, as Windows' does: the call
        // runs on to the answer or its timeout, and only then reports the
        // cancellation (Docs/Windows.md).
        bool inFlight;
    };
    const std::vector<Case> cases{
        {"on a slow answer, by its scope", {200, "late", {}, 10s}, false, false, true},
        {"on a slow answer, by cancelAll", {200, "late", {}, 10s}, false, true, true},
        {"waiting for a connection", {200, "late", {}, 10s}, true, false, false},
        {"between attempts", {503, "busy", {{"Retry-After", "20"}}, 0ms}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inFlight && TestSupport::runningUnderWine()) {
            continue;
        }
        const LoopbackHttpServer server([&](const RecordedRequest&) { return c.stuck; });
        Records records;
        HTTPClientOptions options;
        options.setMaxConnections(1).setRetry(RetryPolicy().setMaxAttempts(3).setMaxBackoff(30s));
        HTTPClient client(true, records.observe(options));

        std::optional<std::thread> occupier;
        if (c.occupyTheConnection) {
            occupier.emplace([&] {
                RequestScope scope;
                scope.setTimeout(1s);
                runRequest(client, get(server.baseUrl() + "/occupy"));
            });
            while (server.requests().empty()) {
                std::this_thread::sleep_for(1ms);
            }
        }

        CancellationSource source;
        std::optional<HTTPResponse> response;
        std::thread caller([&] {
            RequestScope scope;
            scope.setCancellation(source.token());
            response = runRequest(client, get(server.baseUrl() + "/stuck"));
        });
        std::this_thread::sleep_for(300ms);
        const auto cancelled = Clock::now();
        if (c.cancelAll) {
            client.cancelAll();
        } else {
            source.cancel();
        }
        caller.join();
        // 100 ms is what it takes on a quiet machine; the slack is for
        // sanitizers and Wine, far below the 10 or 20 s of the wait.
        EXPECT_LT(Clock::now() - cancelled, 1500ms);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->getCode(), 0);
        EXPECT_TRUE(contains(response->getData(), "The request was cancelled")) << response->getData();
        if (occupier) {
            occupier->join();
        }
        const std::vector<RequestRecord> all = records.all();
        const auto stuck = std::find_if(all.begin(), all.end(), [](const RequestRecord& record) {
            return record.failure() == RequestFailure::Cancelled;
        });
        ASSERT_NE(stuck, all.end());
        EXPECT_EQ(stuck->attempts(), 1) << "a cancelled call is not made again";
    }
}

TEST(CancellationTest, ACancelledTokenSendsNothingAndLaterRequestsOutlastCancelAll) {
    const LoopbackHttpServer server;
    Records records;
    HTTPClientOptions options;
    HTTPClient client(true, records.observe(options));
    CancellationSource source;
    source.cancel();
    {
        RequestScope scope;
        scope.setCancellation(source.token());
        const HTTPResponse response = runRequest(client, get(server.baseUrl() + "/never"));
        EXPECT_EQ(response.getCode(), 0);
        EXPECT_EQ(records.last().failure(), RequestFailure::Cancelled);
        EXPECT_EQ(records.last().attempts(), 0);
    }
    EXPECT_TRUE(server.requests().empty());

    // cancelAll() stops what is in flight, not what comes after it.
    client.cancelAll();
    EXPECT_EQ(runRequest(client, get(server.baseUrl() + "/after")).getCode(), 200);
}

// ---- Trace headers ---------------------------------------------------------

TEST(RequestScopeTest, TakesOnlyTheTraceHeadersWithWellFormedValues) {
    const std::string traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    struct Case {
        const char* name;
        const char* value;
        bool taken;
    };
    const std::vector<Case> cases{
        {"traceparent", traceparent.c_str(), true},
        {"TraceParent", traceparent.c_str(), true},
        {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", true},
        {"baggage", "userId=alice", true},
        {"X-Request-Id", "req-42", true},
        {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331", false},
        {"tracestate", "a=1\r\nX-Injected: yes", false},
        {"X-Request-Id", "", false},
        {"Authorization", "Bearer stolen", false},
        {"Host", "elsewhere.example", false},
        {"X-Custom", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.value);
        RequestScope scope;
        EXPECT_EQ(scope.addHeader(c.name, c.value), c.taken);
    }
}

// What the scopes add reaches the server inside them only; an inner scope's
// header replaces an outer's, and the request's own wins over both.
TEST(RequestScopeTest, ScopeHeadersReachTheServerOnlyInsideTheScope) {
    const LoopbackHttpServer server;
    HTTPClient client(true);
    const std::string outerParent = newTraceparent();
    const std::string innerParent = childTraceparent(outerParent);
    const auto sent = [&](std::string_view name) { return server.requests().back().header(std::string(name)); };

    runRequest(client, get(server.baseUrl() + "/before"));
    EXPECT_EQ(sent("traceparent"), std::nullopt);
    {
        RequestScope outer;
        ASSERT_TRUE(outer.addHeader("traceparent", outerParent));
        ASSERT_TRUE(outer.addHeader("baggage", "tenant=7"));
        {
            RequestScope inner;
            ASSERT_TRUE(inner.addHeader("traceparent", innerParent));
            runRequest(client, get(server.baseUrl() + "/inner"));
            EXPECT_EQ(sent("traceparent"), innerParent);
            EXPECT_EQ(sent("baggage"), "tenant=7");

            HTTPRequest own = get(server.baseUrl() + "/own");
            own.setHeader("baggage", "tenant=8");
            runRequest(client, own);
            EXPECT_EQ(sent("baggage"), "tenant=8");
            EXPECT_EQ(server.requests().back().headers.size(), server.requests()[1].headers.size());
        }
        runRequest(client, get(server.baseUrl() + "/outer"));
        EXPECT_EQ(sent("traceparent"), outerParent);
    }
    runRequest(client, get(server.baseUrl() + "/after"));
    EXPECT_EQ(sent("traceparent"), std::nullopt);
    EXPECT_EQ(sent("baggage"), std::nullopt);
}

// A generated request ID is the same on each attempt, and the record and the
// log say which one was sent.
TEST(RequestIdTest, OneIdPerRequestOnEveryAttemptInTheRecordAndTheLog) {
    std::atomic<int> calls{0};
    const LoopbackHttpServer server([&](const RecordedRequest&) {
        return ++calls == 1 ? ScriptedResponse{503, "busy", {{"Retry-After", "0"}}, 0ms}
                            : ScriptedResponse{200, "ok", {}, 0ms};
    });
    Records records;
    HTTPClientOptions options;
    options.setSendRequestId(true)
        .setRetry(RetryPolicy().setMaxAttempts(2))
        .setRequestLogging(RequestLogging::Requests);
    HTTPClient client(true, records.observe(options));
    const SdkTests::LogCapture log;

    EXPECT_EQ(runRequest(client, get(server.baseUrl() + "/id")).getCode(), 200);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const std::optional<std::string> id = requests[0].header("X-Request-Id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36U);
    EXPECT_EQ(requests[1].header("X-Request-Id"), id);
    EXPECT_EQ(records.last().requestId(), *id);
    ASSERT_FALSE(log.entries().empty());
    EXPECT_TRUE(contains(log.entries().back().text, "request_id=" + *id)) << log.entries().back().text;

    // The next request gets an ID of its own; a scope's ID is sent as it is.
    runRequest(client, get(server.baseUrl() + "/next"));
    EXPECT_NE(server.requests().back().header("X-Request-Id"), id);
    RequestScope scope;
    ASSERT_TRUE(scope.addHeader("x-request-id", "from-the-caller"));
    runRequest(client, get(server.baseUrl() + "/scoped"));
    EXPECT_EQ(server.requests().back().header("X-Request-Id"), "from-the-caller");
    EXPECT_EQ(records.last().requestId(), "from-the-caller");
}

} // namespace
} // namespace Qelt
