#pragma once

#include "Logger.h"
#include "RequestJournal.h"
#include "Router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace BrisvaneEmulator {

// How many connections may be open at once unless told otherwise: on POSIX
// the process's limit on open files less a reserve for everything else the
// service opens, between 4 and 4096; on Windows, which has no such limit,
// 1024.
std::size_t defaultMaxConnections();

struct HttpServerOptions {
    std::size_t maxBodyBytes = std::size_t{1024} * 1024;
    // How long a connection may take to send one request (or stay idle
    // between two) before it is closed, so slow or silent clients cannot hold
    // connections forever.
    std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
    // Connections beyond this many open ones are closed as soon as they are
    // accepted, so that idle or slow clients cannot take every descriptor.
    std::size_t maxConnections = defaultMaxConnections();
    // Where every answered request is recorded for the inspector; none:
    // nothing is recorded.
    std::shared_ptr<RequestJournal> journal;
};

// HTTP/1.1 with keep-alive over the Router. Each connection runs on a strand
// of the io_context, so any number of threads may run the context. A broken
// or malformed request closes its own connection only. Accepting never stops
// for good: when it fails (out of descriptors, say) it is tried again after a
// short pause, and the failure is logged once until accepting works again.
class HttpServer {
public:
    // Binds and listens at once; throws std::system_error when the
    // address cannot be used. Nothing is accepted before start().
    HttpServer(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint, const Router& router,
               const Logger& logger, HttpServerOptions options);

    // The address actually bound (the real port when port 0 was asked for).
    boost::asio::ip::tcp::endpoint localEndpoint() const { return m_acceptor.local_endpoint(); }

    void start();
    // Stops accepting new connections; open ones end with the io_context.
    void stop();

private:
    void accept();
    void onAccepted(boost::asio::ip::tcp::socket socket);
    void onAcceptFailed(const boost::system::error_code& error);

    boost::asio::io_context& m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    const Router& m_router;
    const Logger& m_logger;
    HttpServerOptions m_options;
    // Open connections; shared with each one, since connections may end after
    // the server is gone.
    std::shared_ptr<std::atomic<std::size_t>> m_open = std::make_shared<std::atomic<std::size_t>>(0);
    // Only touched on the acceptor's strand.
    std::uint64_t m_failedAccepts = 0;
    std::uint64_t m_closedAtLimit = 0;
};

} // namespace BrisvaneEmulator
