// A server's handler carrying its incoming request's trace context, deadline
// and shutdown through to the preferences service: one RequestScope around
// the calls made for that request.
//
//   trace-context-example [BASE_URL [INCOMING_TRACEPARENT]]
//
// Without BASE_URL, the URL of the emulator that a CTest fixture started
// (BRISVANE_EMULATOR_URL_FILE); without a traceparent, the handler starts a
// new trace, as it would for a request that came without one.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h>
#include <Qelt/HTTPClient.h>
#include <Qelt/RequestScope.h>
#include <Qelt/TraceContext.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;

// What the server's framework hands a handler about the request it serves.
struct IncomingRequest {
    std::string traceparent; // the header as it came; empty when it had none
    std::chrono::milliseconds budget;
};

// Every call made inside the scope carries the trace as a child of the
// incoming request's, ends by the request's own deadline and stops when the
// server shuts down. A malformed incoming traceparent starts a new trace.
bool handle(const IncomingRequest& incoming, const BrisvaneUserPreferencesSDKImpl& preferences,
            const Qelt::CancellationToken& shutdown) {
    const std::string traceparent = Qelt::childTraceparent(incoming.traceparent);
    Qelt::RequestScope scope;
    scope.setTimeout(incoming.budget).setCancellation(shutdown);
    scope.addHeader("traceparent", traceparent);
    std::cout << "traceparent sent: " << traceparent << "\n";

    const auto [theme, read] = preferences.getPreference("theme");
    if (!read.isOk()) {
        std::cerr << "theme could not be read: " << read.message << "\n";
        return false;
    }
    std::cout << "theme: " << theme << "\n";
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string baseUrl;
    if (argc >= 2 && argc <= 3) {
        baseUrl = argv[1];
    } else if (const auto fromFixture = Qelt::BrisvaneUserPreferencesSDK::Testing::emulatorUrlFromFixture();
               argc == 1 && fromFixture) {
        baseUrl = *fromFixture;
    } else {
        std::cerr << "usage: " << argv[0] << " [BASE_URL [INCOMING_TRACEPARENT]]\n";
        return 64;
    }
    const std::string incomingTraceparent = argc == 3 ? argv[2] : "";

    // One client for the whole server; each request it sends carries an
    // X-Request-Id of its own, which the request log shows too.
    Qelt::HTTPClientOptions options;
    options.setSendRequestId(true);
    const auto client = std::make_shared<Qelt::HTTPClient>(true, options);
    const BrisvaneUserPreferencesSDKImpl preferences(baseUrl, "trace-example", "alice", client);
    if (!preferences.setPreference("theme", "dark").isOk()) {
        std::cerr << "the service could not be reached at " << baseUrl << "\n";
        return 1;
    }

    // Cancelled when the server stops, from its own thread; calls in flight
    // then end at once.
    Qelt::CancellationSource shutdown;
    const IncomingRequest incoming{incomingTraceparent, std::chrono::milliseconds(200)};
    return handle(incoming, preferences, shutdown.token()) ? 0 : 1;
}
