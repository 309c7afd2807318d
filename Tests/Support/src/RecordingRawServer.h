#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport::detail {

// What the raw-bytes server and the forwarding proxy share: a listener on
// 127.0.0.1 (ephemeral port) with one io_context on one thread, each accepted
// connection handed to a coroutine of the owner's, and the header section of
// each request recorded. Stopping the io_context ends every connection where
// it is suspended: the coroutines are destroyed with it, closing their
// sockets. (Waking a blocked synchronous read by shutting its socket down
// does not work on every platform.)
//
// It starts serving when built, so an owner declares it after everything its
// coroutine uses, and it stops before those go.
class RecordingRawServer {
public:
    // Called for each connection with its socket and its index (0 for the
    // first connection accepted).
    using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket socket, std::size_t index)>;

    explicit RecordingRawServer(Serve serve)
        : m_serve(std::move(serve)), m_acceptor(m_io, {boost::asio::ip::address_v4::loopback(), 0}) {
        acceptNext();
        m_thread = std::thread([this] { m_io.run(); });
    }
    RecordingRawServer(const RecordingRawServer&) = delete;
    RecordingRawServer& operator=(const RecordingRawServer&) = delete;
    RecordingRawServer(RecordingRawServer&&) = delete;
    RecordingRawServer& operator=(RecordingRawServer&&) = delete;
    ~RecordingRawServer() {
        m_io.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

    std::vector<std::string> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::size_t connectionCount() const {
        const std::lock_guard lock(m_mutex);
        return m_connectionCount;
    }

    // Reads a request's header section into received (bytes after it may
    // follow there) and records it. Its size, or 0 when the connection ended
    // or the section grew past maxHeaderBytes first.
    boost::asio::awaitable<std::size_t> readHeaderSection(boost::asio::ip::tcp::socket& socket, std::string& received,
                                                          std::size_t maxHeaderBytes) {
        const auto [error, headerBytes] =
            co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(received, maxHeaderBytes),
                                                   "\r\n\r\n", boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            co_return 0;
        }
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(received.substr(0, headerBytes));
        co_return headerBytes;
    }

private:
    void acceptNext() {
        m_acceptor.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            if (error) {
                return;
            }
            std::size_t index = 0;
            {
                const std::lock_guard lock(m_mutex);
                index = m_connectionCount++;
            }
            boost::asio::co_spawn(m_io, m_serve(std::move(socket), index), boost::asio::detached);
            acceptNext();
        });
    }

    Serve m_serve;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::size_t m_connectionCount = 0;
};

} // namespace TestSupport::detail
