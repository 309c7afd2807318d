#include <TestSupport/RawAnswerServer.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace TestSupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = RawScript::Step::Kind;

RawScript& RawScript::send(std::string bytes) {
    m_steps.push_back({Kind::Send, std::move(bytes), {}});
    return *this;
}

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

namespace {

// More than any request of the tests; a client sending more is cut off.
constexpr std::size_t maxRequestHeaderBytes = 1024U * 1024;

} // namespace

// One io_context on one thread, each connection a coroutine. Stopping the
// io_context ends every connection where it is suspended: the coroutines are
// destroyed with it, closing their sockets. (Waking a blocked synchronous read
// by shutting its socket down does not work on every platform.)
class RawAnswerServer::Impl {
public:
    explicit Impl(std::vector<RawScript> scripts)
        : m_scripts(std::move(scripts)), m_acceptor(m_io, {asio::ip::address_v4::loopback(), 0}) {
        if (m_scripts.empty()) {
            m_scripts.emplace_back();
        }
        acceptNext();
        m_thread = std::thread([this] { m_io.run(); });
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) = delete;
    Impl& operator=(Impl&&) = delete;
    ~Impl() {
        m_io.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/"; }

    std::vector<std::string> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::size_t connectionCount() const {
        const std::lock_guard lock(m_mutex);
        return m_connectionCount;
    }

private:
    void acceptNext() {
        m_acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error) {
                return;
            }
            std::size_t index = 0;
            {
                const std::lock_guard lock(m_mutex);
                index = m_connectionCount++;
            }
            const RawScript& script = m_scripts[std::min(index, m_scripts.size() - 1)];
            asio::co_spawn(m_io, serve(std::move(socket), script), asio::detached);
            acceptNext();
        });
    }

    asio::awaitable<void> serve(tcp::socket socket, const RawScript& script) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        std::string received;
        auto [readError, headerBytes] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(received, maxRequestHeaderBytes), "\r\n\r\n", tuple);
        if (readError) {
            co_return;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_requests.push_back(received.substr(0, headerBytes));
        }
        asio::steady_timer timer(m_io);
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
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(tuple);
                co_return;
            case Kind::Reset:
                // With a zero linger time, closing sends a reset.
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
                co_return;
            }
        }
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::vector<RawScript> m_scripts;
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::size_t m_connectionCount = 0;
};

RawAnswerServer::RawAnswerServer(std::string answer) : RawAnswerServer(RawScript().send(std::move(answer))) {}

RawAnswerServer::RawAnswerServer(RawScript script) : RawAnswerServer(std::vector<RawScript>{std::move(script)}) {}

RawAnswerServer::RawAnswerServer(std::vector<RawScript> scripts) : m_impl(std::make_unique<Impl>(std::move(scripts))) {}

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
