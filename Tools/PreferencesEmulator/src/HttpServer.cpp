#include "HttpServer.h"

#include "Compression.h"
#include "FaultInjector.h"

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
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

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
// What the wait for a kept-alive connection's next request reads at most.
constexpr std::size_t firstReadBytes = 4096;
// The most a connection's read buffer holds. The parser takes a header only
// whole (8 KiB at most), and a chunk's size line with its extensions and the
// trailer section only whole too, which it does not bound itself: without
// this, one connection sending an endless chunk extension or trailer field
// held all it sent. Body bytes pass through on their way into the body.
constexpr std::size_t maxBufferedBytes = std::size_t{64} * 1024;

class Session;

} // namespace

// The open connections, shared by the server, which counts them and makes
// room at the limit, and by the sessions, each telling when it is idle
// (waiting for a request, for the rest of its header, or lingering after its
// last answer), when it waits for its client mid-request (a body coming in,
// an answer going out) and when it is busy on its own (routing, a delay it
// injects). The acceptor and every session run on strands of their own, hence
// the lock.
class SessionRegistry {
public:
    std::size_t size() const {
        const std::lock_guard lock(m_mutex);
        return m_sessions.size();
    }

    // Idle from now on.
    void add(const std::shared_ptr<Session>& session) {
        const std::lock_guard lock(m_mutex);
        m_sessions.emplace(session.get(), Entry{session, std::nullopt, std::nullopt});
        setIdle(session.get(), true);
    }

    // Either of these is for a session that is no longer here (taken to be
    // closed) a no-op.
    void markIdle(const Session* session) {
        const std::lock_guard lock(m_mutex);
        setIdle(session, true);
    }

    void markBusy(const Session* session) {
        const std::lock_guard lock(m_mutex);
        setIdle(session, false);
    }

    // Mid-request and waiting for its client, from now on.
    void markTransferring(const Session* session) {
        const std::lock_guard lock(m_mutex);
        setIdle(session, false);
        if (const auto found = m_sessions.find(session); found != m_sessions.end()) {
            found->second.transferringSince = std::chrono::steady_clock::now();
        }
    }

    void remove(const Session* session) {
        const std::lock_guard lock(m_mutex);
        setIdle(session, false);
        m_sessions.erase(session);
    }

    // Takes a session out of the registry for the caller to close: the one
    // idle longest, else the one that has waited longest for its client
    // mid-request, if that is longer than slowTransfer; none when every
    // other one is busy on its own or its client keeps up.
    std::shared_ptr<Session> takeEvictable(std::chrono::milliseconds slowTransfer) {
        const std::lock_guard lock(m_mutex);
        while (!m_idle.empty()) {
            if (std::shared_ptr<Session> session = take(m_idle.begin()->second)) {
                return session;
            }
        }
        const auto slowest = std::min_element(m_sessions.begin(), m_sessions.end(), [](const auto& a, const auto& b) {
            return a.second.transferringSince.value_or(std::chrono::steady_clock::time_point::max()) <
                   b.second.transferringSince.value_or(std::chrono::steady_clock::time_point::max());
        });
        if (slowest == m_sessions.end() || !slowest->second.transferringSince ||
            std::chrono::steady_clock::now() - *slowest->second.transferringSince < slowTransfer) {
            return nullptr;
        }
        return take(slowest->first);
    }

private:
    struct Entry {
        std::weak_ptr<Session> session;
        std::optional<std::uint64_t> idleSince; // its key in m_idle, while idle
        // Since when it has waited for its client mid-request, while it does.
        std::optional<std::chrono::steady_clock::time_point> transferringSince;
    };

    // Takes the session out; none when it is already ending (it would leave
    // on its own once the lock is free). A session found is never released
    // under the lock, since its end takes the lock.
    std::shared_ptr<Session> take(const Session* key) {
        std::shared_ptr<Session> session = m_sessions.at(key).session.lock();
        setIdle(key, false);
        m_sessions.erase(key);
        return session;
    }

    void setIdle(const Session* session, bool idle) {
        const auto found = m_sessions.find(session);
        if (found == m_sessions.end()) {
            return;
        }
        Entry& entry = found->second;
        entry.transferringSince.reset();
        if (entry.idleSince) {
            m_idle.erase(*entry.idleSince);
            entry.idleSince.reset();
        }
        if (idle) {
            entry.idleSince = m_nextIdle++;
            m_idle.emplace(*entry.idleSince, session);
        }
    }

    mutable std::mutex m_mutex;
    std::unordered_map<const Session*, Entry> m_sessions;
    // The idle ones, in the order they became idle: a count rather than a
    // clock, so that no two are ever equal.
    std::map<std::uint64_t, const Session*> m_idle;
    std::uint64_t m_nextIdle = 0;
};

namespace {

bool expectsContinue(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    const auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

struct Refusal {
    http::status status;
    const char* message;
};

// The parser frames a request by Transfer-Encoding only when chunked is its
// last coding, and reads any other request without Content-Length as one
// without a body: the body of "chunked, identity", say, would be read as a
// next request. So, before any body is read: a last coding other than
// chunked, chunked twice, or Transfer-Encoding together with Content-Length
// or in HTTP/1.0 is faulty framing (400); a coding before chunked (gzip,
// identity or any other) is one the server does not decode (501). Either
// closes the connection, since where the request ends is not known.
std::optional<Refusal> framingRefusal(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    std::vector<std::string_view> codings;
    bool present = false;
    for (const auto& field : header) {
        if (field.name() != http::field::transfer_encoding) {
            continue;
        }
        present = true;
        std::string_view list = field.value();
        for (std::size_t comma = 0; comma != std::string_view::npos;) {
            comma = list.find(',');
            // Parameters stay part of the name: chunked has none.
            if (const std::string_view coding = trimmed(list.substr(0, comma)); !coding.empty()) {
                codings.push_back(coding);
            }
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
    }
    if (!present) {
        return std::nullopt;
    }
    const auto isChunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
    if (header.version() < 11) {
        return Refusal{http::status::bad_request, "Transfer-Encoding is not allowed in an HTTP/1.0 request"};
    }
    if (header.count(http::field::content_length) != 0) {
        return Refusal{http::status::bad_request, "a request may not carry both Transfer-Encoding and Content-Length"};
    }
    if (codings.empty() || !isChunked(codings.back())) {
        return Refusal{http::status::bad_request, "the last transfer coding must be chunked"};
    }
    if (std::count_if(codings.begin(), codings.end(), isChunked) > 1) {
        return Refusal{http::status::bad_request, "chunked may be applied only once"};
    }
    if (codings.size() > 1) {
        return Refusal{http::status::not_implemented, "no transfer coding but chunked is supported"};
    }
    if (!parser.chunked()) {
        // Read differently by the parser than here: not to be trusted.
        return Refusal{http::status::bad_request, "malformed Transfer-Encoding"};
    }
    return std::nullopt;
}

// RFC 9112 section 3.2: an HTTP/1.1 request carries exactly one Host field
// (HTTP/1.0 one at most), else 400. Origin and Sec-Fetch-Site say where a
// browser's request comes from; a second of either could hide the browser's
// own behind one that a check reads instead, so they come once or not at all.
std::optional<Refusal> fieldRefusal(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    const std::size_t hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
        return Refusal{http::status::bad_request, "an HTTP/1.1 request must carry exactly one Host field"};
    }
    if (header.count(http::field::origin) > 1) {
        return Refusal{http::status::bad_request, "a request may carry one Origin field at most"};
    }
    if (header.count("Sec-Fetch-Site") > 1) {
        return Refusal{http::status::bad_request, "a request may carry one Sec-Fetch-Site field at most"};
    }
    return std::nullopt;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, std::shared_ptr<SessionRegistry> registry, const Router& router, const Logger& logger,
            HttpServerOptions options)
        : m_registry(std::move(registry)), m_stream(std::move(socket)), m_router(router), m_logger(logger),
          m_options(std::move(options)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;
    ~Session() { m_registry->remove(this); }

    // Registers the session, as idle, before the next one is accepted.
    void run() {
        m_registry->add(shared_from_this());
        asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->readRequest(false); });
    }

    // Closes the connection to make room for a new one; it has already been
    // taken out of the registry.
    void evict() {
        asio::post(m_stream.get_executor(), [self = shared_from_this()] {
            self->m_evicted = true;
            self->m_delay.cancel();
            self->closeNow();
        });
    }

private:
    // A new connection's first header must be complete within the header
    // timeout. On a kept-alive one the wait for the next request's first
    // byte has the idle timeout, and the header timeout runs from that byte,
    // unless the client already sent it along with the last request.
    void readRequest(bool keptAlive) {
        m_parser.emplace();
        m_parser->body_limit(m_options.maxBodyBytes);
        m_registry->markIdle(this);
        if (keptAlive && m_buffer.size() == 0) {
            awaitRequest();
            return;
        }
        readHeader();
    }

    void awaitRequest() {
        m_stream.expires_after(m_options.idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(firstReadBytes),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t read) {
                                     if (self->m_evicted) {
                                         return;
                                     }
                                     if (ec) {
                                         if (ec == beast::error::timeout) {
                                             self->m_logger.debug("closing a kept-alive connection left idle");
                                         }
                                         self->closeNow();
                                         return;
                                     }
                                     self->m_buffer.commit(read);
                                     self->readHeader();
                                 });
    }

    void readHeader() {
        m_stream.expires_after(m_options.headerTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (m_evicted) {
            return; // a request that came as it was closed: nobody hears an answer
        }
        if (ec) {
            onReadError(ec);
            return;
        }
        m_registry->markBusy(this);
        m_started = std::chrono::steady_clock::now();
        m_receivedAt = std::chrono::system_clock::now();
        if (std::optional<Refusal> refusal = framingRefusal(*m_parser);
            refusal || (refusal = fieldRefusal(*m_parser))) {
            refuse(refusal->status, refusal->message);
            return;
        }
        if (m_parser->is_done()) {
            respond();
            return;
        }
        m_stream.expires_after(m_options.transferTimeout); // the interim answer's too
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
        m_registry->markTransferring(this);
        m_stream.expires_after(m_options.transferTimeout);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->onReadError(ec);
                return;
            }
            self->respond();
        });
    }

    void respond() {
        m_registry->markBusy(this);
        const Request request = m_parser->release();
        Answer answer = m_router.answer(request);
        m_response = std::move(answer.response);
        m_heldMemory = std::move(answer.heldMemory);
        m_fault = answer.fault;
        // The inspector's page asks every second; its requests are left to
        // the debug level, so that they do not drown the application's.
        m_logLevel = answer.recorded ? LogLevel::Info : LogLevel::Debug;
        if (m_options.journal && answer.recorded) {
            m_recording = startRecord(request);
            m_recording->resource = std::move(answer.resource);
            m_recording->defaultsIncluded = answer.defaultsIncluded;
        }
        // The service's answers (not the inspector's), compressed for a
        // client that asks, as a service behind a gateway would be.
        if (answer.recorded && !m_response.body().empty() && acceptsGzip(request[http::field::accept_encoding])) {
            compressResponse();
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
        // So that a test can check what a client sent to follow a call.
        entry.traceparent = RequestJournal::excerpt(request["traceparent"]).text;
        entry.requestId = RequestJournal::excerpt(request["X-Request-Id"]).text;
        return entry;
    }

    // Replaces the body with its gzip form, keeping what the journal shows of
    // it as the service made it.
    void compressResponse() {
        std::optional<std::string> compressed = gzipped(m_response.body());
        if (!compressed) {
            return;
        }
        if (m_recording) {
            m_decodedResponse = RequestJournal::excerpt(m_response.body());
        }
        m_response.body() = std::move(*compressed);
        m_response.set(http::field::content_encoding, "gzip");
        m_response.set(http::field::vary, "Accept-Encoding");
        m_response.prepare_payload();
    }

    void finishRecord(bool answered) {
        RecordedRequest& entry = *m_recording;
        entry.latency = std::chrono::steady_clock::now() - m_started;
        if (answered) {
            entry.status = m_response.result_int();
            if (m_decodedResponse) {
                entry.response = std::move(*m_decodedResponse);
                entry.compressedResponseBytes = m_response.body().size();
            } else {
                entry.response = RequestJournal::excerpt(m_response.body());
            }
        }
        m_decodedResponse.reset();
        if (m_fault.injected()) {
            entry.fault = m_fault.describe();
        }
        m_options.journal->record(std::move(entry));
        m_recording.reset();
    }

    void write() {
        m_registry->markTransferring(this);
        m_stream.expires_after(m_options.transferTimeout);
        http::async_write(m_stream, m_response,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        // The answer is out (or never will be): what it held goes now, not
        // when the connection ends, which may be seconds later.
        const bool keepAlive = m_response.keep_alive();
        // Taken out and dropped, since assigning an empty response would keep
        // the body's storage for the connection's whole life.
        (void)std::exchange(m_response, Response{});
        m_heldMemory.reset();
        if (ec) {
            closeNow();
            return;
        }
        if (!keepAlive) {
            closeGracefully();
            return;
        }
        m_fault = {};
        readRequest(true);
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
        if (ec == http::error::body_limit) {
            refuse(http::status::payload_too_large, "request body is too large");
        } else if (ec == http::error::buffer_overflow && m_parser->is_header_done()) {
            refuse(http::status::bad_request, "a chunk's size line or the trailer section is too long");
        } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            refuse(http::status::request_header_fields_too_large, "request header is too large");
        } else {
            refuse(http::status::bad_request, "malformed request");
        }
    }

    // Answers a request that cannot be read as it was sent, then drops the
    // connection, since the stream can no longer be trusted.
    void refuse(http::status status, std::string_view message) {
        m_registry->markBusy(this);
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
        m_registry->markIdle(this); // answered: nothing is lost by closing it sooner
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

    std::shared_ptr<SessionRegistry> m_registry;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer{maxBufferedBytes};
    std::optional<http::request_parser<http::string_body>> m_parser;
    Response m_response;
    std::shared_ptr<const void> m_heldMemory; // what m_response holds from a shared budget
    Fault m_fault;
    // What the journal shows of a compressed answer's body.
    std::optional<RecordedBody> m_decodedResponse;
    std::string m_logged; // method and path, for the request's log line
    asio::steady_timer m_delay{m_stream.get_executor()};
    std::array<char, 4096> m_drain{};
    std::chrono::steady_clock::time_point m_started;
    std::chrono::system_clock::time_point m_receivedAt;
    std::optional<RecordedRequest> m_recording; // from the answer until it goes out
    LogLevel m_logLevel = LogLevel::Info;       // of the request's log line
    bool m_evicted = false;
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
      m_router(router), m_logger(logger), m_options(std::move(options)),
      m_sessions(std::make_shared<SessionRegistry>()) {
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
    if (m_sessions->size() >= m_options.maxConnections) {
        // The one idle longest makes room, else the one slowest to send a
        // body or take an answer: a client that sends nothing, or trickles
        // a header or a body, cannot keep others out for long. One the
        // emulator itself keeps waiting is never cut short for a newcomer.
        if (const std::shared_ptr<Session> evictable = m_sessions->takeEvictable(m_options.slowTransferAtLimit)) {
            if (m_evictedAtLimit++ == 0) {
                m_logger.error("at the limit of " + std::to_string(m_options.maxConnections) +
                               " open connections: closing the ones idle longest, or slowest to send a body or take "
                               "an answer, to make room for new ones");
            }
            evictable->evict();
        } else {
            if (m_closedAtLimit++ == 0) {
                m_logger.error("at the limit of " + std::to_string(m_options.maxConnections) +
                               " open connections: closing new ones until one ends");
            }
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            return;
        }
    } else {
        if (m_evictedAtLimit > 0) {
            m_logger.info("below the connection limit again after closing " + std::to_string(m_evictedAtLimit) +
                          " idle connections for new ones");
            m_evictedAtLimit = 0;
        }
        if (m_closedAtLimit > 0) {
            m_logger.info("below the connection limit again after closing " + std::to_string(m_closedAtLimit) +
                          " new connections");
            m_closedAtLimit = 0;
        }
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), m_sessions, m_router, m_logger, m_options)->run();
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
