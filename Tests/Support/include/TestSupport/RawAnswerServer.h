#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// What a RawAnswerServer does on each connection once it has read a request's
// header section: its steps in order, then an orderly close (unless a step
// never ends or closes the connection itself).
class RawScript {
public:
    struct Step {
        enum class Kind {
            Send,   // the bytes at once
            Drip,   // the bytes one at a time, interval apart
            Repeat, // the bytes again and again, interval apart (0: as fast as they are read), until the peer goes
            Pause,  // nothing for the interval
            Stall,  // nothing, with the connection open, until the server stops
            Reset,  // closes the connection with a reset (RST) instead of an orderly close
            Read,   // waits for the next request's header section on the connection, and records it
        };
        Kind kind = Kind::Send;
        std::string bytes;
        std::chrono::milliseconds interval{0};
    };

    RawScript& send(std::string bytes);
    RawScript& drip(std::string bytes, std::chrono::milliseconds interval);
    RawScript& repeat(std::string bytes, std::chrono::milliseconds interval = {});
    RawScript& pause(std::chrono::milliseconds duration);
    RawScript& stall();
    RawScript& reset();
    // The next request on a kept-alive connection: what came before its
    // header section (the last request's body, say) is recorded with it.
    RawScript& readRequest();

    const std::vector<Step>& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

// A server on 127.0.0.1 (ephemeral port) that answers every connection with
// raw bytes once it has read a request's header section: for answers no HTTP
// server would give, such as a body cut short, and for servers that stall,
// drip or never stop sending. Serves on a thread of its own until destroyed;
// nothing in it blocks, so it stops at once whatever its connections are doing.
class RawAnswerServer {
public:
    // Sends the answer, then closes the connection.
    explicit RawAnswerServer(std::string answer);
    explicit RawAnswerServer(RawScript script);
    // The first connection follows the first script, the second the second,
    // and every connection after the last script follows that one again.
    explicit RawAnswerServer(std::vector<RawScript> scripts);
    ~RawAnswerServer();
    RawAnswerServer(const RawAnswerServer&) = delete;
    RawAnswerServer& operator=(const RawAnswerServer&) = delete;
    RawAnswerServer(RawAnswerServer&&) = delete;
    RawAnswerServer& operator=(RawAnswerServer&&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string url() const;

    // The header section of each request read so far, as received.
    std::vector<std::string> requests() const;
    std::size_t connectionCount() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
