#pragma once

#include "Logger.h"
#include "RequestJournal.h"
#include "Router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace BrisvaneEmulator {

class SessionRegistry;

// How many connections may be open at once unless told otherwise: on POSIX
// the process's limit on open files less a reserve for everything else the
// service opens, between 4 and 4096; on Windows, which has no such limit,
// 1024.
std::size_t defaultMaxConnections();

// Short by default, since the clients share the machine: ample for any of
// them, and a silent or slow one does not hold its connection for long.
constexpr std::chrono::milliseconds defaultHeaderTimeout{10'000};
constexpr std::chrono::milliseconds defaultIdleTimeout{10'000};
constexpr std::chrono::milliseconds defaultTransferTimeout{10'000};
constexpr std::chrono::milliseconds defaultSlowTransferAtLimit{2'000};

struct HttpServerOptions {
    std::size_t maxBodyBytes = std::size_t{1024} * 1024;
    // A request's header section must be complete this long after the
    // connection began to wait for it: after the accept, or on a kept-alive
    // connection after the request's first byte. It bounds the whole header,
    // however slowly its bytes come.
    std::chrono::milliseconds headerTimeout = defaultHeaderTimeout;
    // A kept-alive connection that sends no byte of a next request for this
    // long is closed.
    std::chrono::milliseconds idleTimeout = defaultIdleTimeout;
    // A request's body must have arrived this long after its header, and an
    // answer must have been taken this long after it began to go out, so a
    // client that stops sending or reading mid-request lets go soon too.
    std::chrono::milliseconds transferTimeout = defaultTransferTimeout;
    // At this many open connections a new one takes the place of the one
    // idle longest (waiting for a request, or for the rest of its header),
    // else of the one whose client has kept a body or an answer in transit
    // longest, once that is longer than slowTransferAtLimit; when every one
    // is mid-request otherwise, the new one is closed at once instead. So
    // clients that trickle a body or read answers slowly cannot hold every
    // connection: a new client is let in within slowTransferAtLimit. A
    // request the server itself delays (an injected latency) is never cut.
    std::size_t maxConnections = defaultMaxConnections();
    // On loopback a body of the largest allowed size, or a large answer,
    // moves in milliseconds.
    std::chrono::milliseconds slowTransferAtLimit = defaultSlowTransferAtLimit;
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
    std::shared_ptr<SessionRegistry> m_sessions;
    // Only touched on the acceptor's strand.
    std::uint64_t m_failedAccepts = 0;
    std::uint64_t m_closedAtLimit = 0;
    std::uint64_t m_evictedAtLimit = 0;
};

} // namespace BrisvaneEmulator
