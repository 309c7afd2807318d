#pragma once

#include <Qelt/IHTTPClient.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace SdkTests {

// An IHTTPClient that records a copy of every request it is given and answers
// with a script: each queueRequest delivers the scripted responses in turn (none,
// one, or several), or throws when told to.
class ScriptedHttpClient final : public Qelt::IHTTPClient {
public:
    ScriptedHttpClient() = default;
    explicit ScriptedHttpClient(std::vector<Qelt::HTTPResponse> deliveries) : m_deliveries(std::move(deliveries)) {}

    void queueRequest(const Qelt::HTTPRequest& request) override {
        m_requests.push_back(request);
        if (m_throws) {
            throw std::runtime_error("host component failure");
        }
        for (const Qelt::HTTPResponse& response : m_deliveries) {
            request.deliver(response);
        }
    }

    void whenAllRequests(const std::vector<Qelt::HTTPRequest>& /*requests*/, BatchCallback /*callback*/,
                         Qelt::HTTPRequest::ExecutionType /*executionType*/) override {
        throw std::logic_error("the client library never runs batches");
    }

    void answerWith(std::vector<Qelt::HTTPResponse> deliveries) { m_deliveries = std::move(deliveries); }
    void answer(int status, std::string body) { m_deliveries = {Qelt::HTTPResponse(status, std::move(body))}; }
    void throwOnRequest() { m_throws = true; }

    const std::vector<Qelt::HTTPRequest>& requests() const { return m_requests; }
    const Qelt::HTTPRequest& lastRequest() const { return m_requests.back(); }

private:
    std::vector<Qelt::HTTPResponse> m_deliveries;
    std::vector<Qelt::HTTPRequest> m_requests;
    bool m_throws = false;
};

} // namespace SdkTests
