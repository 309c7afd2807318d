#pragma once

#include <memory>
#include <string>

namespace TestSupport {

// Answers every connection on 127.0.0.1 (ephemeral port) with the same raw
// bytes once it has read a request's header section, then closes it: for
// answers no HTTP server would give, such as a body cut short. Serves on a
// thread of its own until destroyed.
class RawAnswerServer {
public:
    explicit RawAnswerServer(std::string answer);
    ~RawAnswerServer();
    RawAnswerServer(const RawAnswerServer&) = delete;
    RawAnswerServer& operator=(const RawAnswerServer&) = delete;
    RawAnswerServer(RawAnswerServer&&) = delete;
    RawAnswerServer& operator=(RawAnswerServer&&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string url() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
