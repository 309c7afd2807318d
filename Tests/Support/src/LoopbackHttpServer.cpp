#include <TestSupport/LoopbackHttpServer.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace TestSupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t maxRequestBodyBytes = 64ULL * 1024 * 1024;
constexpr std::uint32_t maxRequestHeaderBytes = 1024U * 1024;

std::unique_ptr<asio::ssl::context> makeTlsContext(const LoopbackHttpServer::TlsIdentity& identity) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain(asio::buffer(identity.certificateChainPem));
    // Also checks that the key belongs to the certificate.
    context->use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
    return context;
}

tcp::endpoint loopbackEndpoint() {
    return {asio::ip::address_v4::loopback(), 0};
}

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
    response.result(static_cast<unsigned>(scripted.status));
    bool chunked = false;
    for (const auto& [name, value] : scripted.headers) {
        // A scripted chunked encoding is really applied, so clients meet a
        // body whose length is not announced.
        if (beast::iequals(name, "Transfer-Encoding") && beast::iequals(value, "chunked")) {
            chunked = true;
            continue;
        }
        response.insert(name, value);
    }
    response.body() = scripted.body;
    response.keep_alive(keepAlive);
    if (chunked) {
        response.chunked(true);
    } else {
        response.prepare_payload();
    }
    return response;
}

} // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    const auto found = std::find_if(headers.begin(), headers.end(),
                                    [&name](const auto& field) { return beast::iequals(field.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

class LoopbackHttpServer::Impl {
public:
    Impl(Handler handler, const std::optional<TlsIdentity>& identity)
        : m_tls(identity ? makeTlsContext(*identity) : nullptr), m_acceptor(m_io, loopbackEndpoint()),
          m_handler(std::move(handler)) {
        m_port = m_acceptor.local_endpoint().port();
        acceptNext();
        m_acceptThread = std::thread([this] { m_io.run(); });
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) = delete;
    Impl& operator=(Impl&&) = delete;

    ~Impl() {
        std::vector<std::shared_ptr<Connection>> connections;
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
            // Wakes every connection thread blocked in a read or write.
            for (const auto& connection : m_connections) {
                if (!connection->closed) {
                    beast::error_code ignored;
                    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                }
            }
            connections.swap(m_connections);
        }
        m_stopped.notify_all();
        m_io.stop();
        m_acceptThread.join();
        for (const auto& connection : connections) {
            connection->thread.join();
        }
    }

    std::uint16_t port() const { return m_port; }
    bool servesTls() const { return m_tls != nullptr; }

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

private:
    struct Connection {
        Connection(std::size_t connectionId, tcp::socket acceptedSocket)
            : id(connectionId), socket(std::move(acceptedSocket)) {}
        std::size_t id;
        tcp::socket socket;
        std::thread thread;
        bool closed = false; // guarded by the server's mutex
        std::atomic<bool> finished{false};
    };

    void acceptNext() {
        m_acceptor.async_accept(m_io, [this](const beast::error_code& error, tcp::socket socket) {
            if (error) {
                if (error != asio::error::operation_aborted) {
                    acceptNext();
                }
                return;
            }
            startConnection(std::move(socket));
            acceptNext();
        });
    }

    void startConnection(tcp::socket socket) {
        std::vector<std::shared_ptr<Connection>> finished;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;
            }
            auto connection = std::make_shared<Connection>(++m_connectionCount, std::move(socket));
            connection->thread = std::thread([this, connection] { serve(*connection); });
            // Threads of connections that have ended are joined here, so a long
            // test with many short connections does not pile them up.
            const auto ended = std::stable_partition(m_connections.begin(), m_connections.end(),
                                                     [](const auto& c) { return !c->finished.load(); });
            finished.assign(ended, m_connections.end());
            m_connections.erase(ended, m_connections.end());
            m_connections.push_back(std::move(connection));
        }
        for (const auto& connection : finished) {
            connection->thread.join();
        }
    }

    void serve(Connection& connection) {
        if (m_tls) {
            // The stream only borrows the socket, so the destructor can still
            // shut the socket down to wake a thread blocked in the handshake
            // or a read.
            asio::ssl::stream<tcp::socket&> stream(connection.socket, *m_tls);
            beast::error_code error;
            // The handshake ends in small writes (session tickets) that Nagle's
            // algorithm would hold back until the client's delayed ACK.
            connection.socket.set_option(tcp::no_delay(true), error);
            stream.handshake(asio::ssl::stream_base::server, error);
            if (!error && serveRequests(connection, stream)) {
                // Tells the client the close is deliberate, not a truncation.
                stream.shutdown(error);
            }
        } else {
            serveRequests(connection, connection.socket);
        }
        {
            const std::lock_guard lock(m_mutex);
            beast::error_code ignored;
            connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
            connection.socket.close(ignored);
            connection.closed = true;
        }
        connection.finished = true;
    }

    // Answers requests until the client goes away (false) or a response
    // closes the connection (true).
    template <typename Stream> bool serveRequests(const Connection& connection, Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(maxRequestBodyBytes);
            parser.header_limit(maxRequestHeaderBytes);
            beast::error_code error;
            http::read(stream, buffer, parser, error);
            if (error) {
                return false;
            }
            const auto& request = parser.get();
            const RecordedRequest recorded = record(request, connection.id);
            Handler handler;
            {
                const std::lock_guard lock(m_mutex);
                m_requests.push_back(recorded);
                handler = m_handler;
            }
            ScriptedResponse scripted;
            try {
                if (handler) {
                    scripted = handler(recorded);
                }
            } catch (const std::exception& e) {
                scripted = ScriptedResponse{500, e.what(), {}, {}, true};
            }
            if (scripted.delay.count() > 0) {
                std::unique_lock lock(m_mutex);
                if (m_stopped.wait_for(lock, scripted.delay, [this] { return m_stopping; })) {
                    return false;
                }
            }
            const bool keepAlive = request.keep_alive() && !scripted.closeConnection;
            http::response<http::string_body> response;
            try {
                response = buildResponse(scripted, request.version(), keepAlive);
            } catch (const std::exception& e) {
                response = buildResponse(ScriptedResponse{500, e.what(), {}, {}, true}, request.version(), false);
            }
            http::write(stream, response, error);
            if (error) {
                return false;
            }
            if (!response.keep_alive()) {
                return true;
            }
        }
    }

    std::unique_ptr<asio::ssl::context> m_tls; // null for plain HTTP
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    Handler m_handler;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::size_t m_connectionCount = 0;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler)
    : m_impl(std::make_unique<Impl>(std::move(handler), std::nullopt)) {}

LoopbackHttpServer::LoopbackHttpServer(TlsIdentity identity, Handler handler)
    : m_impl(std::make_unique<Impl>(std::move(handler), std::optional<TlsIdentity>(std::move(identity)))) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::uint16_t LoopbackHttpServer::port() const {
    return m_impl->port();
}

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
