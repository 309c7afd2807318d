/*
 * Answers loopback connections with scripted raw bytes. A script is an ordered list of steps built
 * by chained calls; the implementation keeps the scripts constant and gives the shared server a
 * callback, which picks a script by connection index. The serving coroutine first reads one header
 * section, then runs the steps in order and closes the socket when they run out. The coroutines
 * run on the server's own thread, while the recorded requests and the connection count are read
 * through the server, which locks them.
 */
#include "RecordingRawServer.h"

#include <TestSupport/RawAnswerServer.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

namespace TestSupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = RawScript::Step::Kind;

RawScript& RawScript::send(std::string bytes) {
    m_steps.push_back({Kind::Send, std::move(bytes), {}});
    return *this;
}

// The interval passes before each byte, the first included: three bytes at 10 ms take at least 30
// ms.
RawScript& RawScript::drip(std::string bytes, std::chrono::milliseconds interval) {
    m_steps.push_back({Kind::Drip, std::move(bytes), interval});
    return *this;
}

RawScript& RawScript::repeat(std::string bytes, std::chrono::milliseconds interval) {
    m_steps.push_back({Kind::Repeat, std::move(bytes), interval});
    return *this;
}

RawScript& RawScript::pause(std::chrono::milliseconds duration) {
    m_steps.push_back({Kind::Pause, {}, duration});
    return *this;
}

RawScript& RawScript::stall() {
    m_steps.push_back({Kind::Stall, {}, {}});
    return *this;
}

RawScript& RawScript::reset() {
    m_steps.push_back({Kind::Reset, {}, {}});
    return *this;
}

// One header section is read before the first step runs, so this step waits for a further request
// on the same connection.
RawScript& RawScript::readRequest() {
    m_steps.push_back({Kind::Read, {}, {}});
    return *this;
}

namespace {

// More than any request of the tests; a client sending more is cut off.
constexpr std::size_t maxRequestHeaderBytes = std::size_t{1024} * 1024;

} // namespace

// Each connection follows its script in a coroutine of the shared server.
class RawAnswerServer::Impl {
public:
    explicit Impl(std::vector<RawScript> scripts)
        : m_scripts(atLeastOne(std::move(scripts))), m_server([this](tcp::socket socket, std::size_t index) {
              // Connections beyond the list reuse the last script: with two scripts, connections
              // 0, 1 and 2 get scripts 0, 1 and 1. The subtraction needs a non-empty list, which
              // atLeastOne ensures.
              return serve(std::move(socket), m_scripts[std::min(index, m_scripts.size() - 1)]);
          }) {}

    std::string url() const { return m_server.url() + "/"; }
    std::vector<std::string> requests() const { return m_server.requests(); }
    std::size_t connectionCount() const { return m_server.connectionCount(); }

private:
    // An empty list becomes one script without steps, which reads the request and closes without
    // an answer.
    static std::vector<RawScript> atLeastOne(std::vector<RawScript> scripts) {
        if (scripts.empty()) {
            scripts.emplace_back();
        }
        return scripts;
    }

    // The coroutine owns its socket, so any return, or its destruction while suspended, closes the
    // connection. The script is held by reference across suspensions; that works because m_scripts
    // never changes and outlives the server.
    asio::awaitable<void> serve(tcp::socket socket, const RawScript& script) {
        // Errors come back as the first element of the result instead of being thrown, so a peer
        // that goes away simply ends the coroutine.
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        std::string received;
        std::size_t headerBytes = co_await m_server.readHeaderSection(socket, received, maxRequestHeaderBytes);
        if (headerBytes == 0) {
            co_return;
        }
        asio::steady_timer timer(socket.get_executor());
        const auto wait = [&timer, tuple](std::chrono::milliseconds interval) {
            timer.expires_after(interval);
            return timer.async_wait(tuple);
        };
        boost::system::error_code ignored;
        for (const RawScript::Step& step : script.steps()) {
            switch (step.kind) {
            case Kind::Send:
                if (std::get<0>(co_await asio::async_write(socket, asio::buffer(step.bytes), tuple))) {
                    co_return;
                }
                break;
            case Kind::Drip:
                for (const char& byte : step.bytes) {
                    co_await wait(step.interval);
                    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(&byte, 1), tuple))) {
                        co_return;
                    }
                }
                break;
            case Kind::Repeat:
                // Ends only when the peer goes away (or the server stops).
                for (;;) {
                    // A zero interval skips the timer, and the writes follow one another as fast
                    // as the peer takes them.
                    if (step.interval.count() > 0) {
                        co_await wait(step.interval);
                    }
                    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(step.bytes), tuple))) {
                        co_return;
                    }
                }
            case Kind::Pause:
                co_await wait(step.interval);
                break;
            case Kind::Stall:
                // This deadline is never reached, so the connection stays open and silent until
                // the server stops and destroys the coroutine.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(tuple);
                co_return;
            case Kind::Reset:
                // With a zero linger time, closing sends a reset.
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
                co_return;
            case Kind::Read:
                // Only the previous header section is dropped; bytes that arrived after it stay,
                // since they may already begin the next request.
                received.erase(0, headerBytes);
                headerBytes = co_await m_server.readHeaderSection(socket, received, maxRequestHeaderBytes);
                if (headerBytes == 0) {
                    co_return;
                }
                break;
            }
        }
        // Reached when the script runs out without a stall or reset. Errors are ignored because
        // the peer may have closed first.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    const std::vector<RawScript> m_scripts;
    // Last: it serves from its construction, with the scripts above.
    detail::RecordingRawServer m_server;
};

RawAnswerServer::RawAnswerServer(std::string answer) : RawAnswerServer(RawScript().send(std::move(answer))) {}

RawAnswerServer::RawAnswerServer(RawScript script) : RawAnswerServer(std::vector<RawScript>{std::move(script)}) {}

RawAnswerServer::RawAnswerServer(std::vector<RawScript> scripts) : m_impl(std::make_unique<Impl>(std::move(scripts))) {}

// Defaulted here, where Impl is complete. Inside it the server is destroyed before the scripts its
// coroutines refer to.
RawAnswerServer::~RawAnswerServer() = default;

std::string RawAnswerServer::url() const {
    return m_impl->url();
}

std::vector<std::string> RawAnswerServer::requests() const {
    return m_impl->requests();
}

std::size_t RawAnswerServer::connectionCount() const {
    return m_impl->connectionCount();
}

} // namespace TestSupport
