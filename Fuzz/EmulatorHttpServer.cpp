// The emulator's HTTP server from raw bytes: every input is what one client
// sends on one connection (request lines, headers, bodies of any framing,
// chunk extensions, trailers, several requests pipelined), after which the
// client ends its side and reads everything the server answers. Whatever the
// bytes:
//
// - the server answers or closes within 5 s, every answer it sends is a
//   well-formed HTTP response, and it answers no more often than the input
//   holds header sections (one more for a request refused before its header
//   ended);
// - it holds no more memory than a bounded multiple of what it was sent, and
//   nothing of it once the connection is gone;
// - it stays alive: a fresh connection's request is answered as usual.
//
// The server runs on a thread of its own on 127.0.0.1 for the whole run, as
// the emulator runs it, over a router with a store that each input starts
// empty.

#include "FuzzCheck.h"
#include "HttpServer.h"
#include "Logger.h"
#include "PreferenceStore.h"
#include "Router.h"
#include "SettingsCatalog.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace BrisvaneEmulator;
using BrisvaneFuzz::check;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024;

// The emulator's server, started once and left running: a new one for each
// input would measure its start, not its requests.
class Server {
public:
    Server()
        : m_logger(LogLevel::Off), m_router(m_store, m_catalog, routerOptions()),
          m_server(m_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), m_router, m_logger,
                   serverOptions()),
          m_guard(asio::make_work_guard(m_context)) {
        m_server.start();
        m_thread = std::thread([this] { m_context.run(); });
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;
    ~Server() {
        m_server.stop();
        m_guard.reset();
        m_context.stop();
        m_thread.join();
    }

    tcp::endpoint endpoint() const { return m_server.localEndpoint(); }
    PreferenceStore& store() { return m_store; }

private:
    static RouterOptions routerOptions() {
        RouterOptions options;
        options.maxBodyBytes = kMaxBodyBytes;
        return options;
    }
    static HttpServerOptions serverOptions() {
        HttpServerOptions options;
        options.maxBodyBytes = kMaxBodyBytes;
        return options;
    }

    PreferenceStore m_store;
    const SettingsCatalog m_catalog{{{"theme", "light"}}, {}};
    Logger m_logger;
    asio::io_context m_context;
    Router m_router;
    HttpServer m_server;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

using Clock = std::chrono::steady_clock;

// Waits for the events on the socket until the deadline. libFuzzer's alarm for
// its own timeout interrupts system calls each second, so every wait goes
// through here and no blocking call is made on the socket at all.
bool waitFor(tcp::socket& socket, short events, Clock::time_point deadline) {
    pollfd wanted{socket.native_handle(), events, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

void connectTo(tcp::socket& socket, const tcp::endpoint& endpoint, Clock::time_point deadline) {
    socket.open(endpoint.protocol());
    socket.non_blocking(true);
    boost::system::error_code error;
    socket.connect(endpoint, error);
    if (error == asio::error::would_block || error == asio::error::in_progress) {
        check(waitFor(socket, POLLOUT, deadline), "the server accepts a connection within 5 s");
        int connectError = 0;
        socklen_t length = sizeof(connectError);
        ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &connectError, &length);
        error.assign(connectError, boost::system::system_category());
    }
    check(!error, "the server accepts a connection");
}

void sendAll(tcp::socket& socket, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        boost::system::error_code error;
        const std::size_t sent = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(sent);
        if (error == asio::error::would_block) {
            if (!waitFor(socket, POLLOUT, deadline)) {
                return;
            }
        } else if (error) {
            return; // a server that closed early is fine
        }
    }
}

// Sends the bytes on a new connection, ends the sending side, and returns all
// the server sent until it closed. The connection is then reset rather than
// closed, so that no socket of a run of many thousands waits in TIME_WAIT.
std::string exchange(const tcp::endpoint& endpoint, std::string_view bytes) {
    asio::io_context context;
    tcp::socket socket(context);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    connectTo(socket, endpoint, deadline);
    sendAll(socket, bytes, deadline);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string received;
    const auto answerDeadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        check(waitFor(socket, POLLIN, answerDeadline), "the server answers or closes within 5 s of the client's end");
        std::array<char, 16384> chunk{};
        boost::system::error_code error;
        const std::size_t read = socket.read_some(asio::buffer(chunk), error);
        received.append(chunk.data(), read);
        if (error && error != asio::error::would_block) {
            break;
        }
    }
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    return received;
}

// The final answers in what the server sent (interim 100s left out), all of
// which must parse as responses, back to back, to the last byte.
std::size_t countAnswers(std::string_view received) {
    std::size_t answers = 0;
    while (!received.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::beast::error_code error;
        const std::size_t used = parser.put(asio::buffer(received.data(), received.size()), error);
        check(!error && parser.is_done(), "the server sends only whole, well-formed responses");
        const unsigned status = parser.get().result_int();
        check(status >= 100 && status <= 599, "every answer has a status from 100 to 599");
        if (status >= 200) {
            ++answers;
        }
        received.remove_prefix(used);
    }
    return answers;
}

std::size_t headerSectionsIn(std::string_view bytes) {
    std::size_t sections = 0;
    for (const std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
        for (std::size_t at = bytes.find(end); at != std::string_view::npos; at = bytes.find(end, at + 1)) {
            ++sections;
        }
    }
    return sections;
}

// Samples the allocator while the server works, for the most it held.
class PeakAllocation {
public:
    PeakAllocation() : m_sampler([this] { sample(); }) {}
    PeakAllocation(const PeakAllocation&) = delete;
    PeakAllocation& operator=(const PeakAllocation&) = delete;
    PeakAllocation(PeakAllocation&&) = delete;
    PeakAllocation& operator=(PeakAllocation&&) = delete;
    ~PeakAllocation() { stop(); }

    std::size_t stop() {
        m_stop = true;
        if (m_sampler.joinable()) {
            m_sampler.join();
        }
        return m_peak;
    }

private:
    void sample() {
        while (!m_stop) {
            m_peak = std::max(m_peak.load(), __sanitizer_get_current_allocated_bytes());
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_peak{__sanitizer_get_current_allocated_bytes()};
    std::thread m_sampler;
};

void checkAlive(Server& server) {
    server.store().set("probe", "u", "key", "alive");
    const std::string answer =
        exchange(server.endpoint(), "GET /v1/preference/probe/user/u/key HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code error;
    parser.put(asio::buffer(answer.data(), answer.size()), error);
    check(!error && parser.is_done() && parser.get().result_int() == 200 &&
              parser.get().body() == R"({"value":"alive"})",
          "the server stays alive and serves a fresh connection as usual");
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server; // NOLINT(cert-err58-cpp): a failure to start ends the run, as it should
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    server.store().clear();
    const std::size_t before = __sanitizer_get_current_allocated_bytes();

    PeakAllocation peak;
    const std::string received = exchange(server.endpoint(), bytes);
    const std::size_t most = peak.stop();
    check(countAnswers(received) <= headerSectionsIn(bytes) + 1,
          "the server answers each request at most once, and a refused one once");
    // What a connection may make the server hold: its request, a body as
    // large as the request, an answer listing it, each with their copies,
    // and a read buffer of 64 KiB; 16 times the input and 4 MiB of room
    // are far beyond that, and far below what an unbounded buffer takes.
    check(most <= before + 16 * size + std::size_t{4} * 1024 * 1024,
          "the server holds a bounded multiple of what one connection sent");

    // The session ends on the server's thread a moment after its close.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (__sanitizer_get_current_allocated_bytes() > before + std::size_t{1024} * 1024 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(__sanitizer_get_current_allocated_bytes() <= before + std::size_t{1024} * 1024,
          "the server lets go of what a connection held once it is gone");

    // The next input starts by clearing the store, this probe's value too.
    checkAlive(server);
    return 0;
}
