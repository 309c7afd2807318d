// The HTTP client's per-request hook fed to Prometheus: a latency histogram
// and a request counter, both labelled by request name and status, printed in
// the text exposition format that a /metrics endpoint serves.
//
//   prometheus-metrics-example [BASE_URL]
//
// Without BASE_URL, the URL of the emulator that a CTest fixture started
// (BRISVANE_EMULATOR_URL_FILE). A server would serve the same text through
// prometheus-cpp's pull exposer instead of printing it.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>
#include <Qelt/HTTPClient.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <string>

namespace {

// "200", or the kind of transport failure: a label of few values, so that the
// series stay few.
std::string statusLabel(const Qelt::RequestRecord& record) {
    switch (record.failure()) {
    case Qelt::RequestFailure::None:
        return std::to_string(record.status());
    case Qelt::RequestFailure::Timeout:
        return "timeout";
    case Qelt::RequestFailure::Connect:
        return "connect_failure";
    default:
        return "transport_failure";
    }
}

// The client's requests as Prometheus metrics. The hook runs on each
// request's own thread; prometheus-cpp's metrics may be updated from many at
// once.
class RequestMetrics {
public:
    explicit RequestMetrics(prometheus::Registry& registry)
        : m_latency(prometheus::BuildHistogram()
                        .Name("preferences_http_request_duration_seconds")
                        .Help("Time of an HTTP request, retries and their waits included")
                        .Register(registry)),
          m_requests(prometheus::BuildCounter()
                         .Name("preferences_http_requests_total")
                         .Help("HTTP requests made, by name and status")
                         .Register(registry)) {}

    void observe(const Qelt::RequestRecord& record) {
        const prometheus::Labels labels{{"request", std::string(record.name())}, {"status", statusLabel(record)}};
        const prometheus::Histogram::BucketBoundaries buckets{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
        m_latency.Add(labels, buckets).Observe(std::chrono::duration<double>(record.totalTime()).count());
        m_requests.Add(labels).Increment();
    }

private:
    prometheus::Family<prometheus::Histogram>& m_latency;
    prometheus::Family<prometheus::Counter>& m_requests;
};

} // namespace

int main(int argc, char** argv) {
    std::string baseUrl;
    if (argc == 2) {
        baseUrl = argv[1];
    } else if (const auto fromFixture = Qelt::BrisvaneUserPreferencesSDK::Testing::emulatorUrlFromFixture();
               argc == 1 && fromFixture) {
        baseUrl = *fromFixture;
    } else {
        std::cerr << "usage: " << argv[0] << " [BASE_URL]\n";
        return 64;
    }

    auto registry = std::make_shared<prometheus::Registry>();
    RequestMetrics metrics(*registry);
    Qelt::HTTPClientOptions options;
    // Must not throw: observe() throws only for lack of memory, which the
    // client would drop.
    options.setOnRequestFinished([&metrics](const Qelt::RequestRecord& record) { metrics.observe(record); });
    const auto client = std::make_shared<Qelt::HTTPClient>(true, options);

    using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
    const BrisvaneUserPreferencesSDKImpl preferences(baseUrl, "metrics-example", "alice", client);
    bool ok = preferences.setPreference("theme", "dark").isOk();
    ok = preferences.setPreference("language", "en").isOk() && ok;
    ok = preferences.getPreference("theme").second.isOk() && ok;
    ok = preferences.getAllSettings().second.isOk() && ok;
    // Not there: a 404 in the metrics, under its own status.
    preferences.getPreference("no-such-setting");
    ok = preferences.clearPreference("language").isOk() && ok;

    std::cout << prometheus::TextSerializer().Serialize(registry->Collect());
    return ok ? 0 : 1;
}
