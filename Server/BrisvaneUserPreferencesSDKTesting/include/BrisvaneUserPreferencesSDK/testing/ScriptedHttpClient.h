/// @file
/// A scripted Qelt::IHTTPClient, to run a real client against answers that a
/// test sets, without a network.
#pragma once

#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>
#include <Qelt/IHTTPClient.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qelt::BrisvaneUserPreferencesSDK::Testing {

/// An HTTP client that answers from a script and records every request.
///
/// Give it to a client (BrisvaneUserPreferencesSDKImpl takes any
/// Qelt::IHTTPClient), queue the answers the service is to give, run the code
/// under test, then read what was sent. Each request takes the next queued
/// step, in order; once the queue is empty, requests get the default answer
/// when one is set, or else a transport failure (status 0) saying that nothing
/// was scripted. Header-only; link Brisvane::UserPreferencesSDK_testing.
///
/// A recorded request holds everything that was set on it (method, URL,
/// headers, body, name, credentials type, timeout) but its callback: the
/// callback belongs to the call that sent the request, and usually points into
/// it, so it would be left dangling once that call returned. A recorded
/// request's hasCallback() is false, and deliver() on it does nothing.
///
/// All members are thread-safe, so the code under test may send from several
/// threads; the lock is not held while an answer is delivered.
class ScriptedHttpClient final : public Qelt::IHTTPClient {
public:
    /// One scripted step: it gets the request and delivers to it
    /// (request.deliver) as often as it likes, or throws as a host's HTTP
    /// client might.
    using Action = std::function<void(const Qelt::HTTPRequest& request)>;

    ScriptedHttpClient() = default;

    /// Queues an answer with this status, body and headers.
    void enqueue(int status, std::string body = {}, Qelt::HTTPResponse::Headers headers = {}) {
        enqueue(Qelt::HTTPResponse(status, std::move(body), std::move(headers)));
    }

    /// Queues an answer.
    void enqueue(Qelt::HTTPResponse response) {
        enqueueAction(
            [response = std::move(response)](const Qelt::HTTPRequest& request) { request.deliver(response); });
    }

    /// Queues a failure without an answer, as the HTTP client reports a refused
    /// connection or a timeout: status 0, the description as the body.
    void enqueueTransportFailure(std::string description) {
        enqueue(Qelt::HTTPResponse::transportFailure(std::move(description)));
    }

    /// Queues a step of the test's own.
    void enqueueAction(Action action) {
        const std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(action));
    }

    /// Sets the answer given once the queue is empty; std::nullopt goes back
    /// to a transport failure.
    void setDefaultAnswer(std::optional<Qelt::HTTPResponse> response) {
        const std::lock_guard lock(m_mutex);
        m_defaultAnswer = std::move(response);
    }

    /// How many queued steps no request has taken yet.
    std::size_t pendingSteps() const {
        const std::lock_guard lock(m_mutex);
        return m_script.size();
    }

    /// Copies of the requests received so far, in order, without their
    /// callbacks (a copy shares the body, so this is cheap).
    std::vector<Qelt::HTTPRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

    /// The number of requests received so far.
    std::size_t requestCount() const {
        const std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

    /// A copy of the last request received, without its callback;
    /// std::nullopt before the first.
    std::optional<Qelt::HTTPRequest> lastRequest() const {
        const std::lock_guard lock(m_mutex);
        if (m_requests.empty()) {
            return std::nullopt;
        }
        return m_requests.back();
    }

    /// Records the request and runs the next step on it.
    void queueRequest(const Qelt::HTTPRequest& request) override { nextStep(request)(request); }

    /// Runs each request as queueRequest does, then calls the callback with
    /// the last response each was given.
    void whenAllRequests(const std::vector<Qelt::HTTPRequest>& requests, BatchCallback callback,
                         Qelt::HTTPRequest::ExecutionType /*executionType*/) override {
        std::vector<Qelt::HTTPResponse> responses;
        responses.reserve(requests.size());
        for (const Qelt::HTTPRequest& request : requests) {
            // The batch sees each response through a copy of the request
            // whose callback passes it on to the request's own.
            Qelt::HTTPResponse last;
            Qelt::HTTPRequest observed = request;
            observed.setCallback([&last, &request](const Qelt::HTTPResponse& response) {
                last = response;
                request.deliver(response);
            });
            queueRequest(observed);
            responses.push_back(std::move(last));
        }
        if (callback) {
            callback(responses);
        }
    }

private:
    Action nextStep(const Qelt::HTTPRequest& request) {
        Qelt::HTTPRequest recorded = request;
        recorded.setCallback({});
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(recorded));
        if (!m_script.empty()) {
            Action step = std::move(m_script.front());
            m_script.pop_front();
            return step;
        }
        Qelt::HTTPResponse answer = m_defaultAnswer
                                        ? *m_defaultAnswer
                                        : Qelt::HTTPResponse::transportFailure(
                                              "ScriptedHttpClient: no answer scripted for " + request.getURL());
        return [answer = std::move(answer)](const Qelt::HTTPRequest& unscripted) { unscripted.deliver(answer); };
    }

    mutable std::mutex m_mutex;
    std::deque<Action> m_script;
    std::optional<Qelt::HTTPResponse> m_defaultAnswer;
    std::vector<Qelt::HTTPRequest> m_requests;
};

} // namespace Qelt::BrisvaneUserPreferencesSDK::Testing
