/*
 * Serves HTTP on a loopback port, with TLS if given an identity, records each request it could
 * read and answers with what the handler returns. A few threads run one io_context: acceptNext
 * takes a connection and spawns serve, which does any TLS handshake and hands over to
 * serveRequests for the loop of reading, recording, calling the handler and writing. What the
 * threads and the tests share is guarded by m_mutex, apart from the open-connection counters,
 * which are atomic. The public class only forwards to Impl.
 */
#include <TestSupport/LoopbackHttpServer.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#if TESTSUPPORT_HAS_TLS
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Beast's default limits are far lower, 1 MiB for a request body and 8 KiB for a header. A request
// over these limits fails the read, and its connection ends without an answer or a record.
constexpr std::uint64_t maxRequestBodyBytes = 64ULL * 1024 * 1024;
constexpr std::uint32_t maxRequestHeaderBytes = 1024U * 1024;

#if TESTSUPPORT_HAS_TLS
std::unique_ptr<asio::ssl::context> makeTlsContext(const LoopbackHttpServer::TlsIdentity& identity) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // With the older versions switched off, TLS 1.2 and later remain.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain(asio::buffer(identity.certificateChainPem));
    // Also checks that the key belongs to the certificate.
    context->use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
    return context;
}
#endif

// Port 0 has the system choose a free one, which is read back after binding.
tcp::endpoint loopbackEndpoint() {
    return {asio::ip::address_v4::loopback(), 0};
}

// Everything is copied into strings, because Beast's views point into the parser's request, which
// lasts for one turn of the loop only. A header sent twice gets two entries.
RecordedRequest record(const http::request<http::string_body>& request, std::size_t connectionId) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    recorded.connectionId = connectionId;
    return recorded;
}

http::response<http::string_body> buildResponse(const ScriptedResponse& scripted, unsigned version, bool keepAlive) {
    http::response<http::string_body> response;
    response.version(version);
    // Beast throws for a status above 999; serveRequests turns that into a 500 answer.
    response.result(static_cast<unsigned>(scripted.status));
    bool chunked = false;
    for (const auto& [name, value] : scripted.headers) {
        // A scripted chunked encoding is really applied, so clients meet a
        // body whose length is not announced.
        if (beast::iequals(name, "Transfer-Encoding") && beast::iequals(value, "chunked")) {
            chunked = true;
            continue;
        }
        // Inserted rather than set, so that repeated headers such as Set-Cookie are all sent.
        response.insert(name, value);
    }
    response.body() = scripted.body;
    response.keep_alive(keepAlive);
    if (chunked) {
        response.chunked(true);
    } else {
        // Sets Content-Length from the actual body, replacing one given in the script.
        response.prepare_payload();
    }
    return response;
}

} // namespace

// Names match in any letter case, and of a repeated header the first value is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    const auto found = std::find_if(headers.begin(), headers.end(),
                                    [&name](const auto& field) { return beast::iequals(field.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Serves on one io_context run by a few threads, each connection a coroutine.
// Nothing blocks in a socket call, so stopping is the io_context's stop(): the
// threads return at once and the suspended connections are destroyed with the
// io_context, closing their sockets. (Waking blocked synchronous reads by
// shutting their sockets down does not work on every platform.)
class LoopbackHttpServer::Impl {
public:
    Impl(Handler handler, const std::optional<TlsIdentity>& identity)
        : m_acceptor(m_io, loopbackEndpoint()), m_handler(std::move(handler)) {
        if (identity) {
#if TESTSUPPORT_HAS_TLS
            m_tls = makeTlsContext(*identity);
            // The callback gets this object's address, which stays valid because Impl can be
            // neither copied nor moved.
            SSL_CTX_set_alpn_select_cb(m_tls->native_handle(), &Impl::selectProtocol, this);
#else
            throw std::runtime_error("LoopbackHttpServer: this build has no TLS");
#endif
        }
        m_port = m_acceptor.local_endpoint().port();
        // Must come before the threads start: run() returns at once when an io_context has no
        // work. The pending accept then keeps them running.
        acceptNext();
        m_threads.reserve(threadCount);
        for (std::size_t i = 0; i < threadCount; ++i) {
            m_threads.emplace_back([this] { m_io.run(); });
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) = delete;
    Impl& operator=(Impl&&) = delete;

    // The threads are joined before any member is destroyed, as they use them all. A handler that
    // is being called at that moment is waited for, since stop() does not interrupt it.
    ~Impl() {
        m_io.stop();
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    std::uint16_t port() const {
        return m_port;
    }
    bool servesTls() const {
#if TESTSUPPORT_HAS_TLS
        return m_tls != nullptr;
#else
        return false;
#endif
    }

    // Takes effect with the next request read; one already being answered keeps the copy of the
    // handler it took.
    void setHandler(Handler handler) {
        const std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }

    std::vector<RecordedRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::size_t connectionCount() const {
        const std::lock_guard lock(m_mutex);
        return m_connectionCount;
    }

    std::size_t mostOpenConnections() const {
        return m_mostOpen.load();
    }

    std::vector<std::string> offeredProtocols() const {
        const std::lock_guard lock(m_mutex);
        return m_offeredProtocols;
    }

private:
#if TESTSUPPORT_HAS_TLS
    // Notes the protocols a client offers in its handshake (ALPN), and
    // speaks HTTP/1.1, the one it serves, when the client offers it.
    static int selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outLength,
                              const unsigned char* in, unsigned int inLength, void* self) {
        std::string offered;
        bool http11 = false;
        // The list holds a length byte before each name. For 2 "h2" 8 "http/1.1", 12 bytes in all,
        // at goes 0, 3, 12 and offered becomes "h2,http/1.1".
        for (unsigned int at = 0; at < inLength;) {
            const unsigned int length = in[at];
            // An entry that claims more bytes than are left ends the walk, before anything past
            // the list is read.
            if (at + 1 + length > inLength) {
                break;
            }
            const std::string name(reinterpret_cast<const char*>(in + at + 1), length);
            offered += (offered.empty() ? "" : ",") + name;
            if (name == "http/1.1") {
                // The answer may point into the client's own list, so nothing has to be allocated
                // or kept.
                http11 = true;
                *out = in + at + 1;
                *outLength = static_cast<unsigned char>(length);
            }
            at += 1 + length;
        }
        auto& server = *static_cast<Impl*>(self);
        {
            // Handshakes run on several threads at once, hence the lock. A client that sends no
            // ALPN at all adds no entry, because OpenSSL does not call this for it.
            const std::lock_guard lock(server.m_mutex);
            server.m_offeredProtocols.push_back(offered);
        }
        // NOACK lets the handshake go on with no protocol agreed, so a client that offers only
        // "h2" is not turned away here.
        return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
    }
#endif

    // Enough that a handler busy on one connection does not hold up others;
    // a handler is called from any of them.
    static constexpr std::size_t threadCount = 4;

    void acceptNext() {
        // Each connection on a strand of its own, so its steps never overlap.
        m_acceptor.async_accept(asio::make_strand(m_io), [this](const beast::error_code& error, tcp::socket socket) {
            if (error) {
                // An aborted accept means the acceptor is closing, so the chain ends. After other
                // errors the next accept is started, or the server would take no more connections.
                if (error != asio::error::operation_aborted) {
                    acceptNext();
                }
                return;
            }
            std::size_t id = 0;
            {
                const std::lock_guard lock(m_mutex);
                // Incremented before use, so the first connection has id 1.
                id = ++m_connectionCount;
            }
            const std::size_t open = ++m_open;
            // Raises the peak only if this count exceeds it: with a peak of 2 and 3 open it
            // becomes 3. A failed exchange reloads most, and the comparison is made again.
            for (std::size_t most = m_mostOpen.load(); open > most && !m_mostOpen.compare_exchange_weak(most, open);) {
            }
            // Fetched beforehand, since the next statement moves the socket and the order in which
            // its arguments are evaluated is not fixed.
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket), id), asio::detached);
            acceptNext();
        });
    }

    // Counts a connection open until its coroutine ends, however it ends.
    class OpenConnection {
    public:
        // Adds nothing to the count itself: acceptNext has already done so before it spawned the
        // coroutine.
        explicit OpenConnection(Impl& server) : m_server(server) {}
        OpenConnection(const OpenConnection&) = delete;
        OpenConnection& operator=(const OpenConnection&) = delete;
        OpenConnection(OpenConnection&&) = delete;
        OpenConnection& operator=(OpenConnection&&) = delete;
        ~OpenConnection() { --m_server.m_open; }

    private:
        Impl& m_server;
    };

    // Owns the socket for the life of the connection, as the coroutine takes it by value. A failed
    // handshake skips the requests and goes straight to the shutdown.
    asio::awaitable<void> serve(tcp::socket socket, std::size_t connectionId) {
        const OpenConnection open(*this);
#if TESTSUPPORT_HAS_TLS
        if (m_tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *m_tls);
            beast::error_code error;
            // The handshake ends in small writes (session tickets) that Nagle's
            // algorithm would hold back until the client's delayed ACK.
            stream.next_layer().set_option(tcp::no_delay(true), error);
            std::tie(error) =
                co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (!error && co_await serveRequests(stream, connectionId)) {
                // Tells the client the close is deliberate, not a truncation.
                std::tie(error) = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
            }
            stream.next_layer().shutdown(tcp::socket::shutdown_both, error);
            co_return;
        }
#endif
        // The result is not used: without TLS there is no closing message to send, so both endings
        // are the same.
        co_await serveRequests(socket, connectionId);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Answers requests until the client goes away (false) or a response
    // closes the connection (true).
    template <typename Stream> asio::awaitable<bool> serveRequests(Stream& stream, std::size_t connectionId) {
        // Lives across requests, because a read may already have taken in the start of the next
        // one. The parser is new each time, as it handles a single message.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(maxRequestBodyBytes);
            parser.header_limit(maxRequestHeaderBytes);
            auto [readError, readBytes] =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (readError) {
                co_return false;
            }
            const auto& request = parser.get();
            const RecordedRequest recorded = record(request, connectionId);
            Handler handler;
            {
                const std::lock_guard lock(m_mutex);
                m_requests.push_back(recorded);
                // Copied under the lock but called outside it, so a slow handler does not hold up
                // other connections, and a handler may itself call requests() or setHandler(). The
                // request is recorded first, so it is already listed when the handler runs and
                // when the client gets its answer.
                handler = m_handler;
            }
            ScriptedResponse scripted;
            try {
                if (handler) {
                    scripted = handler(recorded);
                }
            } catch (const std::exception& e) {
                // A handler that throws gives the client a 500 with the exception's text;
                // otherwise the exception would end the coroutine without an answer. With no
                // handler set, the default ScriptedResponse is sent.
                scripted = ScriptedResponse{500, e.what(), {}, {}, true};
            }
            if (scripted.delay.count() > 0) {
                // A timer instead of a sleep: the coroutine is suspended and its thread serves
                // other connections meanwhile.
                asio::steady_timer timer(co_await asio::this_coro::executor, scripted.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Both sides have to agree: a client that sent "Connection: close" gets a close
            // whatever the script says.
            const bool keepAlive = request.keep_alive() && !scripted.closeConnection;
            http::response<http::string_body> response;
            try {
                response = buildResponse(scripted, request.version(), keepAlive);
            } catch (const std::exception& e) {
                response = buildResponse(ScriptedResponse{500, e.what(), {}, {}, true}, request.version(), false);
            }
            auto [writeError, writtenBytes] =
                co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            if (writeError) {
                co_return false;
            }
            // Asked of the response and not of keepAlive, because the fallback 500 above is built
            // to close even when keepAlive is true.
            if (!response.keep_alive()) {
                co_return true;
            }
        }
    }

#if TESTSUPPORT_HAS_TLS
    std::unique_ptr<asio::ssl::context> m_tls; // null for plain HTTP
#endif
    // Counted by the connections, so declared before the io_context whose
    // destructor ends those still open.
    std::atomic<std::size_t> m_open{0};
    std::atomic<std::size_t> m_mostOpen{0};
    // Its destructor destroys the suspended connections (which never run
    // again once it is stopped), before the TLS context they were made from.
    asio::io_context m_io;
    // Declared after m_io, which it is built from, and so destroyed before it.
    tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::vector<std::thread> m_threads;

    // Guards the four members below; mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    Handler m_handler;
    std::vector<RecordedRequest> m_requests;
    std::size_t m_connectionCount = 0;
    std::vector<std::string> m_offeredProtocols;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler)
    : m_impl(std::make_unique<Impl>(std::move(handler), std::nullopt)) {}

LoopbackHttpServer::LoopbackHttpServer(TlsIdentity identity, Handler handler)
    : m_impl(std::make_unique<Impl>(std::move(handler), std::optional<TlsIdentity>(std::move(identity)))) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::uint16_t LoopbackHttpServer::port() const {
    return m_impl->port();
}

// Has no slash at the end, so a target such as "/path" can be appended as it is.
std::string LoopbackHttpServer::baseUrl() const {
    return (m_impl->servesTls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void LoopbackHttpServer::setHandler(Handler handler) {
    m_impl->setHandler(std::move(handler));
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    return m_impl->requests();
}

std::size_t LoopbackHttpServer::connectionCount() const {
    return m_impl->connectionCount();
}

std::size_t LoopbackHttpServer::mostOpenConnections() const {
    return m_impl->mostOpenConnections();
}

std::vector<std::string> LoopbackHttpServer::offeredProtocols() const {
    return m_impl->offeredProtocols();
}

// Binds to port 0 to have the system name a free port, then gives it up. Nothing listens there
// afterwards, but the port is not reserved: another program may take it at any time.
std::uint16_t unusedLoopbackPort() {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(loopbackEndpoint());
    const std::uint16_t port = socket.local_endpoint().port();
    socket.close();
    return port;
}

} // namespace TestSupport
