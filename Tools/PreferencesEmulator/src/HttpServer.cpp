#include "HttpServer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace BrisvaneEmulator {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto lingerTime = std::chrono::seconds(5);
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// Counts one open connection for as long as it lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : m_open(std::move(open)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot(ConnectionSlot&&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() { --*m_open; }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_open;
};

bool expectsContinue(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    const auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, std::shared_ptr<std::atomic<std::size_t>> open, const Router& router,
            const Logger& logger, HttpServerOptions options)
        : m_slot(std::move(open)), m_stream(std::move(socket)), m_router(router), m_logger(logger),
          m_options(std::move(options)) {}

    void run() {
        asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->readHeader(); });
    }

private:
    void readHeader() {
        m_parser.emplace();
        m_parser->body_limit(m_options.maxBodyBytes);
        m_stream.expires_after(m_options.readTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) {
            onReadError(ec);
            return;
        }
        m_started = std::chrono::steady_clock::now();
        m_receivedAt = std::chrono::system_clock::now();
        if (m_parser->is_done()) {
            respond();
            return;
        }
        if (expectsContinue(*m_parser)) {
            // The client waits for this before it sends the body; the body
            // limit has already been checked against Content-Length.
            auto interim =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, m_parser->get().version());
            http::async_write(m_stream, *interim,
                              [self = shared_from_this(), interim](beast::error_code writeError, std::size_t) {
                                  if (writeError) {
                                      self->closeNow();
                                      return;
                                  }
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->onReadError(ec);
                return;
            }
            self->respond();
        });
    }

    void respond() {
        const Request request = m_parser->release();
        Answer answer = m_router.answer(request);
        m_response = std::move(answer.response);
        m_fault = answer.fault;
        // The inspector's page asks every second; its requests are left to
        // the debug level, so that they do not drown the application's.
        m_logLevel = answer.recorded ? LogLevel::Info : LogLevel::Debug;
        if (m_options.journal && answer.recorded) {
            m_recording = startRecord(request);
            m_recording->resource = std::move(answer.resource);
        }
        if (m_logger.enabled(m_logLevel)) {
            std::string_view path = request.target();
            path = path.substr(0, path.find('?')); // a query may carry anything; the path is enough
            m_logged = std::string(request.method_string()) + ' ' + std::string(path);
        }
        if (m_fault.delay.count() > 0) {
            // On a timer, so the thread goes on serving other connections.
            m_delay.expires_after(m_fault.delay);
            m_delay.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec) {
                    self->closeNow();
                    return;
                }
                self->deliver();
            });
            return;
        }
        deliver();
    }

    void deliver() {
        if (m_logger.enabled(m_logLevel)) {
            logRequest();
        }
        if (m_recording) {
            finishRecord(m_fault.outcome != Fault::Outcome::Drop);
        }
        if (m_fault.outcome == Fault::Outcome::Drop) {
            closeNow();
            return;
        }
        write();
    }

    void logRequest() const {
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_started);
        std::ostringstream line;
        line.precision(3);
        line << m_logged << ' ';
        if (m_fault.outcome == Fault::Outcome::Drop) {
            line << "dropped";
        } else {
            line << m_response.result_int();
        }
        line << ' ' << std::fixed << elapsed.count() << "ms";
        if (m_fault.injected()) {
            line << " injected " << m_fault.describe();
        }
        m_logger.log(m_logLevel, line.str());
    }

    RecordedRequest startRecord(const Request& request) const {
        RecordedRequest entry;
        entry.time = m_receivedAt;
        entry.method = std::string(request.method_string());
        RecordedBody target = RequestJournal::excerpt(request.target());
        entry.target = std::move(target.text);
        entry.request = RequestJournal::excerpt(request.body());
        return entry;
    }

    void finishRecord(bool answered) {
        RecordedRequest& entry = *m_recording;
        entry.latency = std::chrono::steady_clock::now() - m_started;
        if (answered) {
            entry.status = m_response.result_int();
            entry.response = RequestJournal::excerpt(m_response.body());
        }
        if (m_fault.injected()) {
            entry.fault = m_fault.describe();
        }
        m_options.journal->record(std::move(entry));
        m_recording.reset();
    }

    void write() {
        m_stream.expires_after(m_options.readTimeout);
        http::async_write(m_stream, m_response,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        if (ec) {
            closeNow();
            return;
        }
        if (!m_response.keep_alive()) {
            closeGracefully();
            return;
        }
        m_response = {};
        m_fault = {};
        readHeader();
    }

    void onReadError(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == asio::error::operation_aborted) {
            closeNow();
            return;
        }
        if (ec == beast::error::timeout) {
            m_logger.debug("closing a connection that sent no complete request in time");
            closeNow();
            return;
        }
        if (ec.category() != http::make_error_code(http::error::bad_target).category()) {
            closeNow(); // the connection itself failed: nobody to answer
            return;
        }
        // The request could not be read; answer it, then drop the
        // connection, since the stream can no longer be trusted.
        http::status status = http::status::bad_request;
        std::string message = "malformed request";
        if (ec == http::error::body_limit) {
            status = http::status::payload_too_large;
            message = "request body is too large";
        } else if (ec == http::error::header_limit) {
            status = http::status::request_header_fields_too_large;
            message = "request header is too large";
        }
        m_response = makeErrorResponse(status, message, 11, false);
        m_logger.info("(unreadable request) " + std::to_string(m_response.result_int()));
        if (m_options.journal) {
            if (!m_parser->is_header_done()) {
                m_started = std::chrono::steady_clock::now();
                m_receivedAt = std::chrono::system_clock::now();
            }
            // What could be read of it: a too large body's header, say.
            m_recording = startRecord(m_parser->get());
            finishRecord(true);
        }
        write();
    }

    // Ends the sending side first and reads on for a little while, so the
    // client receives the last answer instead of a reset from unread data.
    void closeGracefully() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(lingerTime);
        drain();
    }

    void drain() {
        m_stream.async_read_some(asio::buffer(m_drain), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->closeNow();
                return;
            }
            self->drain();
        });
    }

    void closeNow() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    ConnectionSlot m_slot;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Response m_response;
    Fault m_fault;
    std::string m_logged; // method and path, for the request's log line
    asio::steady_timer m_delay{m_stream.get_executor()};
    std::array<char, 4096> m_drain{};
    std::chrono::steady_clock::time_point m_started;
    std::chrono::system_clock::time_point m_receivedAt;
    std::optional<RecordedRequest> m_recording; // from the answer until it goes out
    LogLevel m_logLevel = LogLevel::Info;       // of the request's log line
    const Router& m_router;
    const Logger& m_logger;
    HttpServerOptions m_options;
};

} // namespace

std::size_t defaultMaxConnections() {
#ifdef _WIN32
    return 1024;
#else
    // Standard streams, the event loop's own descriptors, the listening
    // socket, the state and token files: well under this many.
    constexpr rlim_t reserve = 32;
    constexpr rlim_t lowest = 4;
    constexpr rlim_t highest = 4096;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return static_cast<std::size_t>(highest);
    }
    const rlim_t usable = limit.rlim_cur > reserve ? limit.rlim_cur - reserve : 0;
    return static_cast<std::size_t>(std::clamp(usable, lowest, highest));
#endif
}

HttpServer::HttpServer(asio::io_context& context, const tcp::endpoint& endpoint, const Router& router,
                       const Logger& logger, HttpServerOptions options)
    : m_context(context), m_acceptor(asio::make_strand(context)), m_retryTimer(m_acceptor.get_executor()),
      m_router(router), m_logger(logger), m_options(std::move(options)) {
    beast::error_code error;
    m_acceptor.open(endpoint.protocol(), error);
    if (!error) {
        m_acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        m_acceptor.bind(endpoint, error);
    }
    if (!error) {
        m_acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        std::ostringstream where;
        where << "cannot listen on " << endpoint;
        throw std::system_error(error, where.str());
    }
}

void HttpServer::start() {
    asio::dispatch(m_acceptor.get_executor(), [this] { accept(); });
}

void HttpServer::stop() {
    asio::post(m_acceptor.get_executor(), [this] {
        beast::error_code ignored;
        m_retryTimer.cancel();
        m_acceptor.close(ignored);
    });
}

void HttpServer::accept() {
    m_acceptor.async_accept(asio::make_strand(m_context), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) {
            return;
        }
        if (ec) {
            onAcceptFailed(ec);
            return;
        }
        onAccepted(std::move(socket));
        accept();
    });
}

void HttpServer::onAccepted(tcp::socket socket) {
    if (m_failedAccepts > 0) {
        m_logger.info("accepting connections again after " + std::to_string(m_failedAccepts) + " failed attempts");
        m_failedAccepts = 0;
    }
    beast::error_code ignored;
    if (m_open->load() >= m_options.maxConnections) {
        // The newest goes: the ones already open may be mid-request.
        if (m_closedAtLimit++ == 0) {
            m_logger.error("at the limit of " + std::to_string(m_options.maxConnections) +
                           " open connections: closing new ones until one ends");
        }
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        return;
    }
    if (m_closedAtLimit > 0) {
        m_logger.info("below the connection limit again after closing " + std::to_string(m_closedAtLimit) +
                      " new connections");
        m_closedAtLimit = 0;
    }
    ++*m_open;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), m_open, m_router, m_logger, m_options)->run();
}

void HttpServer::onAcceptFailed(const boost::system::error_code& error) {
    // Typically out of descriptors (EMFILE, ENFILE): said once, then tried
    // again after a pause rather than in a busy loop, until it works.
    if (m_failedAccepts++ == 0) {
        m_logger.error("accepting a connection failed: " + error.message() + "; trying again every " +
                       std::to_string(acceptRetryDelay.count()) + " ms");
    }
    m_retryTimer.expires_after(acceptRetryDelay);
    m_retryTimer.async_wait([this](beast::error_code waitError) {
        if (!waitError) {
            accept();
        }
    });
}

} // namespace BrisvaneEmulator
