#pragma once

#include "Logger.h"
#include "Router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>

namespace BrisvaneEmulator {

struct HttpServerOptions {
    std::size_t maxBodyBytes = std::size_t{1024} * 1024;
    // How long a connection may take to send one request (or stay idle
    // between two) before it is closed, so slow or silent clients cannot hold
    // connections forever.
    std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
};

// HTTP/1.1 with keep-alive over the Router. Each connection runs on a strand
// of the io_context, so any number of threads may run the context. A broken
// or malformed request closes its own connection only.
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

    boost::asio::io_context& m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    const Router& m_router;
    const Logger& m_logger;
    HttpServerOptions m_options;
};

} // namespace BrisvaneEmulator
