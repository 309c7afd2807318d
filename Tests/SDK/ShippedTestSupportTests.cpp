// The test support that applications use: the mock of the interface, the
// scripted HTTP client and the fault-marking one, as an application's own
// tests would use them.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/mocks/MockUserPreferences.h>
#include <BrisvaneUserPreferencesSDK/testing/FaultInjectingHttpClient.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Mocks::MockUserPreferences;
using Testing::EmulatorFault;
using Testing::FaultInjectingHttpClient;
using ::testing::Return;
using Testing::ScriptedHttpClient;
using namespace std::chrono_literals;

// Application code under test: it knows only the interface.
std::string themeOrDefault(const BrisvaneUserPreferencesSDKInterface& preferences) {
    // The pair is split into value and error; the value means something only when the error is Ok.
    const auto [theme, read] = preferences.getPreference("theme");
    return read.isOk() ? theme : "light";
}

// The two scripted returns drive both branches of the function above: a stored theme, then a
// failed read that falls back to light.
TEST(ShippedMock, StandsInForTheClientInApplicationCode) {
    MockUserPreferences preferences;
    // The actions are used in order, one per call, so this also demands exactly two calls with the
    // key theme.
    EXPECT_CALL(preferences, getPreference("theme"))
        .WillOnce(Return(std::pair<std::string, Error>("dark", Error::createOk())))
        .WillOnce(Return(std::pair<std::string, Error>("", Error::create(ErrorCode::RequestFailed, "Code: 503"))));
    EXPECT_EQ(themeOrDefault(preferences), "dark");
    EXPECT_EQ(themeOrDefault(preferences), "light");
}

// A forgotten expectation should be easy to find: the mock's default result is an error that names
// the method called. NiceMock keeps gMock from also warning about calls without an expectation.
TEST(ShippedMock, ACallWithoutAnActionSaysSo) {
    ::testing::NiceMock<MockUserPreferences> preferences;
    const Error written = preferences.setPreference("k", "v");
    // Unknown and not Ok, so application code does not take an unscripted call for a success.
    EXPECT_EQ(written.code, ErrorCode::Unknown);
    EXPECT_EQ(written.message, "MockUserPreferences: no action set for setPreference");
    EXPECT_EQ(preferences.getAllSettings().second.message, "MockUserPreferences: no action set for getAllSettings");
}

// Queued steps are used up one per request; the default answer comes into play only once the queue
// is empty.
TEST(ShippedScriptedHttpClient, AnswersInOrderThenByDefault) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "app", "alice", http);
    // The header goes with the response but does not show in the error message, which is built
    // from status and body.
    http->enqueue(503, "busy", {{"Retry-After", "1"}});
    http->enqueue(200, R"({"value":"dark"})");
    // A transport failure reaches the client as status 0 with the reason as its body.
    http->enqueueTransportFailure("Connection refused");

    EXPECT_EQ(client.getPreference("theme").second.message, "Code: 503 Message: busy");
    EXPECT_EQ(client.getPreference("theme").first, "dark");
    EXPECT_EQ(client.getPreference("theme").second.message, "Code: 0 Message: Connection refused");
    EXPECT_EQ(http->pendingSteps(), 0U);
    // Nothing scripted: a transport failure that says so, then the default.
    EXPECT_EQ(
        client.clearPreference("theme").message,
        "Code: 0 Message: ScriptedHttpClient: no answer scripted for http://svc/v1/preference/app/user/alice/theme");
    // Replaces the built-in failure for requests that find the queue empty. It is set only after
    // the check above, which needs that failure.
    http->setDefaultAnswer(Qelt::HTTPResponse(204, ""));
    EXPECT_TRUE(client.clearPreference("theme").isOk());

    const std::vector<Qelt::HTTPRequest> sent = http->requests();
    // Three reads and two removals; the removal that found nothing scripted is recorded too, at
    // index 3.
    ASSERT_EQ(sent.size(), 5U);
    EXPECT_EQ(sent[3].getMethod(), Qelt::HTTPRequest::Method::Delete);
    EXPECT_EQ(sent[3].getURL(), "http://svc/v1/preference/app/user/alice/theme");
    // The operations' callbacks pointed into calls that have returned: a
    // recorded request has none left to deliver to.
    for (const Qelt::HTTPRequest& request : sent) {
        EXPECT_FALSE(request.hasCallback());
        // Delivering to a recorded request must do nothing. With the callback still attached, this
        // would write into a call that has already returned.
        request.deliver(Qelt::HTTPResponse(200, R"({"value":"late"})"));
    }
    EXPECT_FALSE(http->lastRequest()->hasCallback());
}

// Many threads use one client and one scripted HTTP client at the same time. A lost record would
// show in the final count, 8 times 50, that is 400.
TEST(ShippedScriptedHttpClient, RecordsEveryRequestFromManyThreads) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    // Set before any thread starts, so every write finds an answer, and 204 counts as success for
    // a write.
    http->setDefaultAnswer(Qelt::HTTPResponse(204, ""));
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "app", "alice", http);
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 50;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run;
        // the client may be captured by reference because it outlives the joins below.
        threads.emplace_back([&client, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                EXPECT_TRUE(client.setPreference("k" + std::to_string(t), std::to_string(i)).isOk());
            }
        });
    }
    // All threads must have finished before the count is read.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(http->requestCount(), static_cast<std::size_t>(kThreads * kCallsPerThread));
}

// A batch reports twice: each request's own callback gets its response, and the batch callback
// gets all of them in the order of the requests.
TEST(ShippedScriptedHttpClient, ABatchGivesEachRequestItsAnswer) {
    ScriptedHttpClient http;
    http.enqueue(200, "first");
    http.enqueue(404, "second");
    std::vector<std::string> delivered;
    // Both elements are copies of one request without a callback, so the loop below gives each its
    // own.
    std::vector<Qelt::HTTPRequest> batch(2, Qelt::HTTPRequest(BOOST_CURRENT_LOCATION));
    for (Qelt::HTTPRequest& request : batch) {
        request.setCallback(
            [&delivered](const Qelt::HTTPResponse& response) { delivered.push_back(response.getData()); });
    }
    std::vector<int> statuses;
    http.whenAllRequests(
        batch,
        [&statuses](const std::vector<Qelt::HTTPResponse>& responses) {
            for (const Qelt::HTTPResponse& response : responses) {
                statuses.push_back(response.getCode());
            }
        },
        Qelt::HTTPRequest::ExecutionType::Sequential);
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
}

// A request with every field set, so that a change to any of them shows.
Qelt::HTTPRequest fullySetRequest(std::optional<int>& deliveredStatus) {
    // The location recorded is this line, whichever test calls the function; the copies sent on
    // must keep it.
    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(Qelt::HTTPRequest::Method::Put);
    request.setURL("http://127.0.0.1:1/v1/preference/app/user/alice/theme");
    request.setHeader("Content-Type", "application/json");
    request.setHeader("X-Trace", "t-1");
    request.setData(R"({"value":"dark"})");
    request.reqInfo(nullptr, "setPreference", true);
    request.setAuthType(Qelt::HTTPRequest::AuthType::HostCredentials);
    // Differs from the 0 that the SDK's own requests carry, so a timeout lost in copying is
    // noticed.
    request.timeoutMs = 1234;
    // Holds a reference to the caller's optional, which must stay in place and outlive every copy
    // of the request.
    request.setCallback([&deliveredStatus](const Qelt::HTTPResponse& response) {
        // The optional is empty until the first delivery, so a second one fails here instead of
        // overwriting the status unnoticed.
        EXPECT_FALSE(deliveredStatus) << "delivered twice";
        deliveredStatus = response.getCode();
    });
    return request;
}

// Leaves out headers, which a fault is meant to change, and the callback, which callers check
// through the delivered status.
void expectSameButHeaders(const Qelt::HTTPRequest& sent, const Qelt::HTTPRequest& original) {
    EXPECT_EQ(sent.getMethod(), original.getMethod());
    EXPECT_EQ(sent.getURL(), original.getURL());
    EXPECT_EQ(sent.getData(), original.getData());
    EXPECT_EQ(sent.getName(), original.getName());
    EXPECT_EQ(sent.recordsTimings(), original.recordsTimings());
    EXPECT_EQ(sent.getAuthType(), original.getAuthType());
    EXPECT_EQ(sent.timeoutMs, original.timeoutMs);
    EXPECT_EQ(sent.getCallSite().line(), original.getCallSite().line());
}

// Takes the headers by value and appends to the copy. The fault is therefore expected after the
// request's own headers, and the caller's list is unchanged.
Qelt::HTTPRequest::Headers withFault(Qelt::HTTPRequest::Headers headers, const std::string& fault) {
    headers.emplace_back("X-Emulator-Fault", fault);
    return headers;
}

// The wrapper only adds a header and passes the request on. The inner client answers 200
// throughout, so even marked requests must deliver 200: the wrapper makes up no failure of its
// own.
TEST(ShippedFaultInjectingHttpClient, MarksTheNextRequestsInOrderAndChangesNothingElse) {
    const auto inner = std::make_shared<ScriptedHttpClient>();
    inner->setDefaultAnswer(Qelt::HTTPResponse(200, ""));
    FaultInjectingHttpClient http(inner);
    // Queues 2 faults here, 1 in the next line and 0 in the one after, hence 3 pending; a count of
    // 0 is accepted and adds nothing.
    http.failNext(EmulatorFault::status(503).withRetryAfter(2s), 2);
    http.failNext("drop");
    http.failNext(EmulatorFault::status(500), 0);
    EXPECT_EQ(http.pendingFaults(), 3U);

    // Given its full size at once, because the callbacks keep references to the elements and
    // growth would move them. The fourth request is one more than the faults.
    std::vector<std::optional<int>> delivered(4);
    std::vector<Qelt::HTTPRequest> originals;
    originals.reserve(delivered.size());
    for (std::optional<int>& status : delivered) {
        originals.push_back(fullySetRequest(status));
        http.queueRequest(originals.back());
    }
    EXPECT_EQ(http.pendingFaults(), 0U);

    const std::vector<Qelt::HTTPRequest> sent = inner->requests();
    ASSERT_EQ(sent.size(), 4U);
    // The originals all have the same headers, so those of the first serve for every comparison.
    const Qelt::HTTPRequest::Headers& own = originals.front().getHeaders();
    EXPECT_EQ(sent[0].getHeaders(), withFault(own, "status=503; retry-after=2"));
    EXPECT_EQ(sent[1].getHeaders(), withFault(own, "status=503; retry-after=2"));
    EXPECT_EQ(sent[2].getHeaders(), withFault(own, "drop"));
    EXPECT_EQ(sent[3].getHeaders(), own) << "beyond the asked faults, requests pass untouched";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        expectSameButHeaders(sent[i], originals[i]);
        EXPECT_EQ(delivered[i], 200) << "request " << i;
    }
}

// A request that brings its own fault header is passed on as it is and uses up nothing from the
// queue.
TEST(ShippedFaultInjectingHttpClient, LeavesARequestWithItsOwnFaultHeaderAlone) {
    const auto inner = std::make_shared<ScriptedHttpClient>();
    inner->setDefaultAnswer(Qelt::HTTPResponse(200, ""));
    FaultInjectingHttpClient http(inner);
    http.failNext(EmulatorFault::drop());
    Qelt::HTTPRequest own(BOOST_CURRENT_LOCATION);
    // Written in lower case on purpose: the header name must be recognised whatever its case.
    own.setHeader("x-emulator-fault", "none");
    http.queueRequest(own);
    EXPECT_EQ(http.pendingFaults(), 1U) << "it took no fault";
    // The fault left over goes to the next request that has no such header.
    http.queueRequest(Qelt::HTTPRequest(BOOST_CURRENT_LOCATION));

    const std::vector<Qelt::HTTPRequest> sent = inner->requests();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].getHeaders(), own.getHeaders());
    EXPECT_EQ(sent[1].getHeaders(), withFault({}, "drop"));

    http.failNext(EmulatorFault::drop(), 5);
    // Drops all five faults just queued, so the following request goes out without any header.
    http.cancelPendingFaults();
    http.queueRequest(Qelt::HTTPRequest(BOOST_CURRENT_LOCATION));
    EXPECT_TRUE(inner->lastRequest()->getHeaders().empty());
}

// In a batch, faults go to the leading requests: with two faults and three requests the third
// stays unmarked.
TEST(ShippedFaultInjectingHttpClient, ABatchTakesFaultsInTheOrderOfItsRequests) {
    const auto inner = std::make_shared<ScriptedHttpClient>();
    // The inner client does not act on the fault header, so its answers are scripted to match: two
    // failures, then a success.
    inner->enqueue(500);
    inner->enqueue(500);
    inner->enqueue(200);
    FaultInjectingHttpClient http(inner);
    http.failNext(EmulatorFault::status(500), 2);

    std::vector<std::optional<int>> delivered(3);
    std::vector<Qelt::HTTPRequest> batch;
    batch.reserve(delivered.size());
    for (std::optional<int>& status : delivered) {
        batch.push_back(fullySetRequest(status));
    }
    std::vector<int> batchStatuses;
    // Even with parallel execution, the faults and the responses given to the batch callback must
    // follow the order of the requests.
    http.whenAllRequests(
        batch,
        [&batchStatuses](const std::vector<Qelt::HTTPResponse>& responses) {
            for (const Qelt::HTTPResponse& response : responses) {
                batchStatuses.push_back(response.getCode());
            }
        },
        Qelt::HTTPRequest::ExecutionType::Parallel);

    const std::vector<Qelt::HTTPRequest> sent = inner->requests();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0].getHeaders(), withFault(batch[0].getHeaders(), "status=500"));
    EXPECT_EQ(sent[1].getHeaders(), withFault(batch[1].getHeaders(), "status=500"));
    EXPECT_EQ(sent[2].getHeaders(), batch[2].getHeaders());
    EXPECT_EQ(delivered, (std::vector<std::optional<int>>{500, 500, 200}));
    EXPECT_EQ(batchStatuses, (std::vector<int>{500, 500, 200}));
}

// Covers the text form of a fault and the limits its builders enforce.
TEST(ShippedFaultInjectingHttpClient, BuildsTheHeaderTheEmulatorReads) {
    // Parts come in a fixed order whatever the order of calls: the third row sets the latency
    // first, yet retry-after precedes it. Retry-after is in seconds and latency in milliseconds,
    // so 60s is written as 60000. Equal bounds shrink to one number, and a later latency replaces
    // an earlier one: 250 then 5 to 5 gives latency=5.
    const std::vector<std::pair<EmulatorFault, std::string>> cases = {
        {EmulatorFault::status(400), "status=400"},
        {EmulatorFault::status(599).withRetryAfter(0s), "status=599; retry-after=0"},
        {EmulatorFault::status(503).withLatency(100ms, 300ms).withRetryAfter(86400s),
         "status=503; retry-after=86400; latency=100-300"},
        {EmulatorFault::drop(), "drop"},
        {EmulatorFault::drop().withLatency(60s), "drop; latency=60000"},
        {EmulatorFault::delay(0ms), "latency=0"},
        {EmulatorFault::delay(250ms).withLatency(5ms, 5ms), "latency=5"},
    };
    for (const auto& [fault, header] : cases) {
        EXPECT_EQ(fault.headerValue(), header);
    }

    // These values lie just outside the limits accepted above: 400 to 599 for a status, 0 to 86400
    // seconds for retry-after and 0 to 60000 milliseconds for latency.
    EXPECT_THROW(EmulatorFault::status(399), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::status(600), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::status(503).withRetryAfter(86401s), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::status(503).withRetryAfter(-1s), std::invalid_argument);
    // Retry-after needs a response to travel in, so it is accepted only together with a status.
    EXPECT_THROW(EmulatorFault::drop().withRetryAfter(1s), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::delay(1ms).withRetryAfter(1s), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::delay(60001ms), std::invalid_argument);
    EXPECT_THROW(EmulatorFault::delay(-1ms), std::invalid_argument);
    // The lower bound of a latency range may not exceed the upper one.
    EXPECT_THROW(EmulatorFault::drop().withLatency(300ms, 100ms), std::invalid_argument);

    FaultInjectingHttpClient http(std::make_shared<ScriptedHttpClient>());
    // Raw text is checked as well: a line break in it would end the header and start another one.
    EXPECT_THROW(http.failNext("status=503\r\nX-Other: 1"), std::invalid_argument);
    // The length of 5 keeps the NUL in the string; without it the text would be the valid drop.
    EXPECT_THROW(http.failNext(std::string("drop\0", 5)), std::invalid_argument);
    // A refused fault leaves nothing in the queue.
    EXPECT_EQ(http.pendingFaults(), 0U);
    // The inner client is required at construction, so its absence shows there and not at the
    // first request.
    EXPECT_THROW(FaultInjectingHttpClient(nullptr), std::invalid_argument);
}

} // namespace
