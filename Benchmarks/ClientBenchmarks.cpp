// Cost of the client's operations: building and reading requests against an
// HTTP client that answers at once, and whole round trips over loopback.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClient.h>
#include <Qelt/IHTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;

// Answers every request at once with one fixed response.
class InstantHttpClient final : public Qelt::IHTTPClient {
public:
    explicit InstantHttpClient(Qelt::HTTPResponse response) : m_response(std::move(response)) {}
    // The response is handed over on the calling thread, before this call returns, so no socket or
    // other thread adds to the timings.
    void queueRequest(const Qelt::HTTPRequest& request) override { request.deliver(m_response); }
    // Touches neither the requests nor the callback, so this client suits operations that go
    // through queueRequest.
    void whenAllRequests(const std::vector<Qelt::HTTPRequest>& /*requests*/, BatchCallback /*callback*/,
                         Qelt::HTTPRequest::ExecutionType /*executionType*/) override {}

private:
    Qelt::HTTPResponse m_response;
};

// Names each setting in both lists: with entries = 2, setting0 and setting1 appear under "results"
// with value0 and value1, and again under "errors" with the default d. A reader thus has 2 *
// entries items to go through.
std::string allSettingsBody(int entries) {
    std::string results;
    std::string errors;
    for (int i = 0; i < entries; ++i) {
        const std::string name = "setting" + std::to_string(i);
        results += (i > 0 ? "," : "") + std::string(R"({"setting_name":")") + name + R"(","value":"value)" +
                   std::to_string(i) + R"("})";
        errors += (i > 0 ? "," : "") + std::string(R"({"setting":{"name":")") + name + R"(","default":"d"}})";
    }
    return R"({"results":[)" + results + R"(],"errors":[)" + errors + "]}";
}

void setPreferenceRequestOnly(benchmark::State& state) {
    const BrisvaneUserPreferencesSDKImpl client("http://svc", "scope", "user",
                                                std::make_shared<InstantHttpClient>(Qelt::HTTPResponse(204, "")));
    // Made before the loop so that filling the text, up to 65536 characters, is not timed.
    const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        benchmark::DoNotOptimize(client.setPreference("theme", value));
    }
}
BENCHMARK(setPreferenceRequestOnly)->Arg(16)->Arg(std::int64_t{64} * 1024);

void getPreferenceRequestOnly(benchmark::State& state) {
    const BrisvaneUserPreferencesSDKImpl client(
        "http://svc", "scope", "user",
        std::make_shared<InstantHttpClient>(Qelt::HTTPResponse(200, R"({"value":"dark"})")));
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        benchmark::DoNotOptimize(client.getPreference("theme"));
    }
}
BENCHMARK(getPreferenceRequestOnly);

void getAllSettingsRequestOnly(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    // The body is built once, outside the timing. Status 400 goes with a listing whose defaults
    // arrive under "errors".
    const BrisvaneUserPreferencesSDKImpl client(
        "http://svc", "scope", "user",
        std::make_shared<InstantHttpClient>(Qelt::HTTPResponse(400, allSettingsBody(entries))));
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        benchmark::DoNotOptimize(client.getAllSettings());
    }
    // Each setting is counted once as a value and once as a default, so 10 entries make 20 items
    // per iteration.
    state.SetItemsProcessed(state.iterations() * entries * 2);
}
BENCHMARK(getAllSettingsRequestOnly)->Arg(10)->Arg(100)->Arg(1000);

// A whole round trip over a kept-alive loopback connection, one thread or many
// sharing one client.
void getPreferenceLoopback(benchmark::State& state) {
    // Each benchmark thread runs this function, and a static is initialised once, so the threads
    // share one server and one client. The server comes first because the client needs its URL; at
    // exit they are destroyed in reverse order, the client before the server.
    static TestSupport::LoopbackHttpServer server([](const TestSupport::RecordedRequest&) {
        TestSupport::ScriptedResponse response;
        response.body = R"({"value":"dark"})";
        return response;
    });
    static const BrisvaneUserPreferencesSDKImpl client(server.baseUrl(), "scope", "user");
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto result = client.getPreference("theme");
        // Leaving the loop is required after SkipWithError, and it keeps a failed call from being
        // timed as a quick round trip.
        if (!result.second.isOk()) {
            state.SkipWithError(result.second.message.c_str());
            break;
        }
    }
}
// Threads spend much of a round trip waiting on the socket, which CPU time would leave out, so
// wall-clock time is used.
BENCHMARK(getPreferenceLoopback)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
