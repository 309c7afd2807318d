/// @file
/// A Qelt::IHTTPClient that makes the local emulator fail the next requests
/// that go through it, by adding the emulator's fault header to them.
#pragma once

#include <Qelt/HTTPClient.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/IHTTPClient.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Qelt::BrisvaneUserPreferencesSDK::Testing {

/// The request header through which one request asks the emulator for a fault.
inline constexpr const char* kEmulatorFaultHeader = "X-Emulator-Fault";

/// One fault for the emulator to inject into one request: the value of its
/// X-Emulator-Fault header, built from checked parts.
///
/// Each maker checks its values against what the emulator takes and throws
/// std::invalid_argument otherwise, so that a mistake shows in the test that
/// made it rather than as the emulator's 400.
///
/// @code
/// EmulatorFault::status(503)                                        // "status=503"
/// EmulatorFault::status(503).withRetryAfter(std::chrono::seconds(2)) // "status=503; retry-after=2"
/// EmulatorFault::drop().withLatency(std::chrono::milliseconds(500))  // "drop; latency=500"
/// EmulatorFault::delay(std::chrono::milliseconds(250))               // "latency=250", then served
/// @endcode
class EmulatorFault {
public:
    /// The largest Retry-After the emulator adds.
    static constexpr std::chrono::seconds kMaxRetryAfter{86'400};
    /// The longest the emulator waits before an answer or a drop.
    static constexpr std::chrono::milliseconds kMaxLatency{60'000};

    /// An injected failure with this status, 400 to 599, and the emulator's
    /// error body; the request is not applied.
    static EmulatorFault status(int code) {
        if (code < 400 || code > 599) {
            throw std::invalid_argument("EmulatorFault: status must be from 400 to 599, not " + std::to_string(code));
        }
        EmulatorFault fault;
        fault.m_status = code;
        return fault;
    }

    /// The connection closed without a byte of answer, which the client
    /// reports as status 0; the request is not applied.
    static EmulatorFault drop() {
        EmulatorFault fault;
        fault.m_drop = true;
        return fault;
    }

    /// No failure: the request waits this long (0 to kMaxLatency) and is then
    /// served.
    static EmulatorFault delay(std::chrono::milliseconds latency) { return EmulatorFault().withLatency(latency); }

    /// The same status failure, answered with `Retry-After: SECONDS`
    /// (0 to kMaxRetryAfter).
    /// @throws std::invalid_argument when this is not a status failure, or
    ///         for a value out of range.
    EmulatorFault withRetryAfter(std::chrono::seconds retryAfter) const {
        if (!m_status) {
            throw std::invalid_argument("EmulatorFault: Retry-After goes with a status failure only");
        }
        if (retryAfter.count() < 0 || retryAfter > kMaxRetryAfter) {
            throw std::invalid_argument("EmulatorFault: Retry-After must be from 0 to " +
                                        std::to_string(kMaxRetryAfter.count()) + " seconds");
        }
        EmulatorFault fault = *this;
        fault.m_retryAfter = retryAfter;
        return fault;
    }

    /// The same fault after a wait of this long (0 to kMaxLatency).
    /// @throws std::invalid_argument for a value out of range.
    EmulatorFault withLatency(std::chrono::milliseconds latency) const { return withLatency(latency, latency); }

    /// The same fault after a wait drawn uniformly from shortest to longest,
    /// both included (0 to kMaxLatency, shortest first).
    /// @throws std::invalid_argument for values out of range.
    EmulatorFault withLatency(std::chrono::milliseconds shortest, std::chrono::milliseconds longest) const {
        if (shortest.count() < 0 || longest > kMaxLatency || longest < shortest) {
            throw std::invalid_argument("EmulatorFault: the latency must be from 0 to " +
                                        std::to_string(kMaxLatency.count()) + " ms, its shorter first");
        }
        EmulatorFault fault = *this;
        fault.m_latency = {shortest, longest};
        return fault;
    }

    /// The header's value, such as "status=503; retry-after=2".
    std::string headerValue() const {
        std::vector<std::string> items;
        if (m_status) {
            items.push_back("status=" + std::to_string(*m_status));
        }
        if (m_retryAfter) {
            items.push_back("retry-after=" + std::to_string(m_retryAfter->count()));
        }
        if (m_drop) {
            items.emplace_back("drop");
        }
        if (m_latency) {
            const auto& [shortest, longest] = *m_latency;
            std::string latency = "latency=" + std::to_string(shortest.count());
            if (longest != shortest) {
                latency += "-" + std::to_string(longest.count());
            }
            items.push_back(std::move(latency));
        }
        std::string value;
        for (const std::string& item : items) {
            value += (value.empty() ? "" : "; ") + item;
        }
        return value;
    }

private:
    EmulatorFault() = default;

    std::optional<int> m_status;
    std::optional<std::chrono::seconds> m_retryAfter;
    bool m_drop = false;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> m_latency;
};

/// An HTTP client that adds the emulator's X-Emulator-Fault header to the next
/// requests that go through it, and passes every request on to a client it
/// wraps.
///
/// The client library sends its requests through the Qelt::IHTTPClient it is
/// given, so a test gives it this one and asks for a fault just before the
/// call that is to meet it. Only the requests so marked fail, unlike the
/// emulator's fault rates, which every test sharing the emulator meets:
///
/// @code
/// auto http = std::make_shared<Testing::FaultInjectingHttpClient>();
/// const BrisvaneUserPreferencesSDKImpl client(*Testing::emulatorUrlFromFixture(), "my-app", "alice", http);
/// http->failNext(Testing::EmulatorFault::status(503));
/// client.getPreference("theme");   // RequestFailed, "Code: 503 Message: ..."
/// client.getPreference("theme");   // served as usual
/// @endcode
///
/// - **Which requests.** Faults are queued: each request that goes through
///   queueRequest or whenAllRequests (in the order of the batch) takes the
///   next pending fault, whatever its URL, and once none is pending requests
///   pass on untouched. A request that already carries an X-Emulator-Fault
///   header (its name in any case) keeps it, passes on untouched and takes no
///   fault, since the emulator refuses a request with the header twice.
/// - **What changes.** A marked request is passed on as a copy with the header
///   added after its own; everything else (method, URL, headers, body, name,
///   credentials type, timeout) is as the caller set it, and what the wrapped
///   client delivers to the copy goes to the caller's own callback, within
///   the call. Unmarked requests are passed on as they are.
/// - **Threads.** Every member is thread-safe: of requests sent from several
///   threads at once, exactly as many are marked as faults were asked for.
/// - **Retries.** The wrapped client sends a marked request's header with
///   every attempt, so one that retries sees each attempt meet the fault.
///
/// Only the emulator reads the header: a real service ignores it, or refuses
/// it. Test support, for tests against the emulator only. Header-only; link
/// Brisvane::UserPreferencesSDK_testing.
class FaultInjectingHttpClient final : public Qelt::IHTTPClient {
public:
    /// Wraps a Qelt::HTTPClient of its own, with keep-alive and default
    /// options, as the client library makes when given none.
    FaultInjectingHttpClient() : FaultInjectingHttpClient(std::make_shared<Qelt::HTTPClient>(true)) {}

    /// Wraps the given client, such as a Qelt::HTTPClient with a token
    /// provider for an emulator that demands one.
    /// @throws std::invalid_argument for a null client.
    explicit FaultInjectingHttpClient(std::shared_ptr<Qelt::IHTTPClient> wrapped) : m_wrapped(std::move(wrapped)) {
        if (!m_wrapped) {
            throw std::invalid_argument("FaultInjectingHttpClient: the wrapped HTTP client is null");
        }
    }

    /// Marks the next count requests (after those already pending) with this
    /// fault.
    void failNext(const EmulatorFault& fault, std::size_t count = 1) { failNext(fault.headerValue(), count); }

    /// Marks the next count requests (after those already pending) with this
    /// header value, sent as it is, so that the emulator's own check of it
    /// can be tested too.
    /// @throws std::invalid_argument for a value with CR, LF or NUL, which
    ///         would split the request.
    void failNext(std::string headerValue, std::size_t count = 1) {
        if (headerValue.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw std::invalid_argument("FaultInjectingHttpClient: the header value contains CR, LF or NUL");
        }
        if (count == 0) {
            return;
        }
        const std::lock_guard lock(m_mutex);
        m_pending.push_back({std::move(headerValue), count});
    }

    /// How many requests are still to be marked.
    std::size_t pendingFaults() const {
        const std::lock_guard lock(m_mutex);
        std::size_t total = 0;
        for (const PendingFault& pending : m_pending) {
            total += pending.remaining;
        }
        return total;
    }

    /// Drops every pending fault: the next requests pass on untouched.
    void cancelPendingFaults() {
        const std::lock_guard lock(m_mutex);
        m_pending.clear();
    }

    /// Passes the request on, marked with the next pending fault if any.
    void queueRequest(const Qelt::HTTPRequest& request) override {
        if (std::optional<std::string> fault = takeFault(request)) {
            m_wrapped->queueRequest(passedOn(request, fault));
        } else {
            m_wrapped->queueRequest(request);
        }
    }

    /// Passes the batch on, its requests marked in order with the pending
    /// faults; the wrapped client runs it and calls the callback.
    void whenAllRequests(const std::vector<Qelt::HTTPRequest>& requests, BatchCallback callback,
                         Qelt::HTTPRequest::ExecutionType executionType) override {
        std::vector<std::optional<std::string>> faults;
        faults.reserve(requests.size());
        {
            // One batch takes consecutive faults, none going to another
            // thread's request in between.
            const std::lock_guard lock(m_mutex);
            for (const Qelt::HTTPRequest& request : requests) {
                faults.push_back(takeFaultLocked(request));
            }
        }
        if (std::none_of(faults.begin(), faults.end(), [](const auto& fault) { return fault.has_value(); })) {
            m_wrapped->whenAllRequests(requests, std::move(callback), executionType);
            return;
        }
        std::vector<Qelt::HTTPRequest> sent;
        sent.reserve(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            sent.push_back(passedOn(requests[i], faults[i]));
        }
        m_wrapped->whenAllRequests(sent, std::move(callback), executionType);
    }

private:
    // Kept out of the reference, which would list it among the classes
    // without a section to show it in.
    /// @cond IMPLEMENTATION
    struct PendingFault {
        std::string headerValue;
        std::size_t remaining = 0;
    };
    /// @endcond

    static bool carriesFaultHeader(const Qelt::HTTPRequest& request) {
        const Qelt::HTTPRequest::Headers& headers = request.getHeaders();
        return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
            return boost::algorithm::iequals(header.first, kEmulatorFaultHeader);
        });
    }

    // A copy, with the header when marked, whose callback hands the response
    // to the caller's own request: the caller's callback itself is called, as
    // it would be without this client.
    static Qelt::HTTPRequest passedOn(const Qelt::HTTPRequest& request, const std::optional<std::string>& fault) {
        Qelt::HTTPRequest copy = request;
        if (fault) {
            copy.setHeader(kEmulatorFaultHeader, *fault);
        }
        if (request.hasCallback()) {
            copy.setCallback([&request](const Qelt::HTTPResponse& response) { request.deliver(response); });
        }
        return copy;
    }

    std::optional<std::string> takeFault(const Qelt::HTTPRequest& request) {
        const std::lock_guard lock(m_mutex);
        return takeFaultLocked(request);
    }

    std::optional<std::string> takeFaultLocked(const Qelt::HTTPRequest& request) {
        if (m_pending.empty() || carriesFaultHeader(request)) {
            return std::nullopt;
        }
        PendingFault& next = m_pending.front();
        std::string fault = next.headerValue;
        if (--next.remaining == 0) {
            m_pending.pop_front();
        }
        return fault;
    }

    const std::shared_ptr<Qelt::IHTTPClient> m_wrapped;
    mutable std::mutex m_mutex;
    std::deque<PendingFault> m_pending;
};

} // namespace Qelt::BrisvaneUserPreferencesSDK::Testing
