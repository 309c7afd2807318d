#include "HttpServer.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace BrisvaneEmulator {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// With the inspector when the server records requests for it.
RouterOptions routerOptions(PreferenceStore& store, const SettingsCatalog& catalog, const HttpServerOptions& options,
                            std::shared_ptr<FaultInjector> faults, std::function<void()> onShutdown) {
    RouterOptions result;
    result.maxBodyBytes = options.maxBodyBytes;
    result.faults = faults;
    result.onShutdown = std::move(onShutdown);
    if (options.journal) {
        InspectorOptions inspector;
        inspector.journal = options.journal;
        inspector.faults = std::move(faults);
        result.inspector = std::make_shared<const Inspector>(store, catalog, std::move(inspector));
    }
    return result;
}

// The emulator's server on 127.0.0.1 with a free port, run by two threads
// unless told otherwise.
class ServerFixture {
public:
    explicit ServerFixture(const HttpServerOptions& options = {}, std::shared_ptr<FaultInjector> faults = nullptr,
                           int threads = 2)
        : m_logger(LogLevel::Off),
          m_router(m_store, m_catalog,
                   routerOptions(m_store, m_catalog, options, std::move(faults), [this] { ++m_stopsAsked; })),
          m_server(m_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), m_router, m_logger, options) {
        m_server.start();
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { m_context.run(); });
        }
    }
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;
    ~ServerFixture() {
        m_server.stop();
        m_context.stop();
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    tcp::endpoint endpoint() const { return m_server.localEndpoint(); }
    PreferenceStore& store() { return m_store; }
    // How often an accepted PUT of /_emulator/shutdown asked for a stop.
    int stopsAsked() const { return m_stopsAsked; }

private:
    std::atomic<int> m_stopsAsked{0};
    PreferenceStore m_store;
    SettingsCatalog m_catalog;
    Logger m_logger;
    asio::io_context m_context;
    Router m_router;
    HttpServer m_server;
    std::vector<std::thread> m_threads;
};

// A client connection whose every step fails after ten seconds instead of
// hanging the test: each step is an asynchronous operation on a stream with
// a deadline, run to its end before the step returns.
class Client {
public:
    explicit Client(const tcp::endpoint& endpoint) : m_stream(m_context) {
        run([&](auto done) { m_stream.async_connect(endpoint, done); });
    }

    void sendRaw(const std::string& bytes) {
        run([&](auto done) { asio::async_write(m_stream, asio::buffer(bytes), done); });
    }

    http::response<http::string_body> receive() {
        http::response_parser<http::string_body> parser;
        run([&](auto done) { http::async_read(m_stream, m_buffer, parser, done); });
        return parser.release();
    }

    http::response<http::string_body> get(const std::string& target) {
        send(http::verb::get, target);
        return receive();
    }

    // Sends a request with a fault instruction when one is given.
    void send(http::verb method, const std::string& target, const char* instruction = nullptr,
              const std::string& body = {}) {
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (instruction != nullptr) {
            request.set(FaultInjector::headerName, instruction);
        }
        request.body() = body;
        request.prepare_payload();
        run([&](auto done) { http::async_write(m_stream, request, done); });
    }

    // Whether any bytes of an answer have arrived, without waiting for them.
    bool answerArrived() { return m_stream.socket().available() > 0 || m_buffer.size() > 0; }

    // True when the server has closed the connection (after any buffered
    // answer has been read); false when it is still open after the deadline.
    // Whether the server closes the connection within the wait.
    bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        char byte = 0;
        const beast::error_code ec =
            tryRun([&](auto done) { m_stream.async_read_some(asio::buffer(&byte, 1), done); }, wait);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    template <typename Start>
    beast::error_code tryRun(Start start, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        beast::error_code result;
        m_stream.expires_after(wait);
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        m_context.restart();
        m_context.run();
        return result;
    }

    template <typename Start> void run(Start start) {
        if (const beast::error_code ec = tryRun(start)) {
            throw beast::system_error(ec);
        }
    }

    asio::io_context m_context;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
};

TEST(HttpServerTest, ServesManyRequestsOnOneConnection) {
    ServerFixture server;
    server.store().set("s", "u", "k", "v");
    Client client(server.endpoint());
    for (int i = 0; i < 3; ++i) {
        const auto response = client.get("/v1/preference/s/user/u/k");
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_TRUE(response.keep_alive());
        EXPECT_EQ(response.body(), R"({"value":"v"})");
    }
    EXPECT_EQ(client.get("/v1/preference/s/user/u/none").result_int(), 404); // an error keeps it open too
    EXPECT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 200);
}

TEST(HttpServerTest, MalformedRequestClosesOnlyItsOwnConnection) {
    ServerFixture server;
    Client bystander(server.endpoint());
    ASSERT_EQ(bystander.get("/v1/preference/s/user/u/k").result_int(), 404);

    for (const char* garbage :
         {"NOT HTTP AT ALL\r\n\r\n", "GET /v1/a b HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
          "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n"}) {
        SCOPED_TRACE(garbage);
        Client client(server.endpoint());
        client.sendRaw(garbage);
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), 400);
        EXPECT_EQ(response[http::field::content_type], "application/json");
        EXPECT_FALSE(response.keep_alive());
        EXPECT_TRUE(client.closedByServer());
    }
    EXPECT_EQ(bystander.get("/v1/preference/s/user/u/k").result_int(), 404);
}

TEST(HttpServerTest, AnswersAnOversizedBodyWith413BeforeReadingIt) {
    HttpServerOptions options;
    options.maxBodyBytes = 16;
    ServerFixture server(options);
    Client client(server.endpoint());
    // Only the header is sent: the declared length alone must be enough.
    client.sendRaw("PUT /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n");
    const auto response = client.receive();
    EXPECT_EQ(response.result_int(), 413);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_FALSE(server.store().get("s", "u", "k"));
}

TEST(HttpServerTest, AnswersExpectContinueThenReadsTheBody) {
    ServerFixture server;
    Client client(server.endpoint());
    const std::string body = R"({"value":"v"})";
    client.sendRaw("PUT /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(client.receive().result(), http::status::continue_);
    client.sendRaw(body);
    EXPECT_EQ(client.receive().result_int(), 204);
    EXPECT_EQ(server.store().get("s", "u", "k"), "v");
}

TEST(HttpServerTest, ClosesConnectionsThatStopSendingMidRequest) {
    HttpServerOptions options;
    options.headerTimeout = std::chrono::milliseconds(200);
    options.transferTimeout = std::chrono::milliseconds(200);
    ServerFixture server(options);
    for (const char* partial : {"", "GET /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\n",
                                "PUT /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{"}) {
        SCOPED_TRACE(partial);
        Client client(server.endpoint());
        client.sendRaw(partial);
        EXPECT_TRUE(client.closedByServer());
    }
}

// The header timeout bounds the whole header, however its bytes come, and
// on a kept-alive connection runs from the next request's first byte.
TEST(HttpServerTest, ClosesAHalfSentHeaderAfterTheHeaderTimeout) {
    HttpServerOptions options;
    options.headerTimeout = std::chrono::milliseconds(200);
    options.idleTimeout = std::chrono::minutes(10);
    ServerFixture server(options);
    const std::string partial = "GET /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\n";
    {
        SCOPED_TRACE("on a new connection");
        Client client(server.endpoint());
        client.sendRaw(partial);
        EXPECT_TRUE(client.closedByServer());
    }
    {
        SCOPED_TRACE("on a kept-alive connection");
        Client client(server.endpoint());
        ASSERT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 404);
        client.sendRaw(partial);
        EXPECT_TRUE(client.closedByServer());
    }
    {
        SCOPED_TRACE("a kept-alive connection idle for longer first");
        Client client(server.endpoint());
        ASSERT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 404);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 404);
    }
    {
        SCOPED_TRACE("a byte at a time, each soon after the last");
        Client client(server.endpoint());
        const std::string endless = partial + "X-Padding: " + std::string(4000, 'a');
        bool closed = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t i = 0; i < endless.size() && !closed && std::chrono::steady_clock::now() < giveUp; ++i) {
            try {
                client.sendRaw(endless.substr(i, 1));
            } catch (const beast::system_error&) {
                closed = true; // refused once the server has closed its end
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(closed);
    }
}

TEST(HttpServerTest, ClosesAnIdleKeptAliveConnectionAfterTheIdleTimeout) {
    HttpServerOptions options;
    options.headerTimeout = std::chrono::minutes(10);
    options.idleTimeout = std::chrono::milliseconds(100);
    ServerFixture server(options);
    {
        SCOPED_TRACE("sending nothing more");
        Client client(server.endpoint());
        ASSERT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 404);
        EXPECT_TRUE(client.closedByServer());
    }
    {
        SCOPED_TRACE("slow with a next request that has begun");
        Client client(server.endpoint());
        ASSERT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 404);
        client.sendRaw("GET /v1/preference/s/user/u/k HTTP/1.1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // beyond the idle timeout
        client.sendRaw("Host: x\r\n\r\n");
        EXPECT_EQ(client.receive().result_int(), 404);
    }
}

// Sends a request's header that asks the server to confirm before its body
// comes, and waits for the confirmation: from then on the connection is
// mid-request, its body being read.
void startPut(Client& client, const std::string& key, const std::string& body) {
    client.sendRaw("PUT /v1/preference/s/user/u/" + key +
                   " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n");
    ASSERT_EQ(client.receive().result(), http::status::continue_);
}

// A limit on connections, with timeouts so long that only making room can
// let a newcomer in.
HttpServerOptions limitedTo(std::size_t connections) {
    HttpServerOptions options;
    options.maxConnections = connections;
    options.headerTimeout = std::chrono::minutes(10);
    options.idleTimeout = std::chrono::minutes(10);
    return options;
}

// Clients that send nothing, or part of a header, and connect again once
// closed cannot keep anyone out: each newcomer closes the one idle longest.
TEST(HttpServerLimitTest, ANewClientTakesThePlaceOfTheConnectionIdleLongest) {
    ServerFixture server(limitedTo(3));
    std::vector<std::unique_ptr<Client>> slow;
    for (const char* partial : {"", "GET /v1/preference/s/user/u/k HTTP/1.1\r\n", "G"}) {
        slow.push_back(std::make_unique<Client>(server.endpoint()));
        slow.back()->sendRaw(partial);
    }

    std::vector<std::unique_ptr<Client>> newcomers;
    for (std::size_t i = 0; i < slow.size(); ++i) {
        SCOPED_TRACE(i);
        newcomers.push_back(std::make_unique<Client>(server.endpoint()));
        EXPECT_EQ(newcomers.back()->get("/v1/preference/s/user/u/k").result_int(), 404);
        EXPECT_TRUE(slow[i]->closedByServer()); // the oldest of them, not a newcomer idle since its answer
    }
    for (const auto& newcomer : newcomers) {
        EXPECT_EQ(newcomer->get("/v1/preference/s/user/u/k").result_int(), 404);
    }

    // A slow client connecting again keeps no lock either: it takes the
    // place of an idle newcomer, and the next newcomer is served in turn.
    // (Which newcomer goes depends on when each session, not its client,
    // saw its last answer go out; the pause lets them all have.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client again(server.endpoint());
    again.sendRaw("GET / HTTP/1.1\r\n");
    Client next(server.endpoint());
    EXPECT_EQ(next.get("/v1/preference/s/user/u/k").result_int(), 404);
    const auto closed = std::count_if(newcomers.begin(), newcomers.end(), [](const std::unique_ptr<Client>& newcomer) {
        return newcomer->closedByServer(std::chrono::seconds(2));
    });
    EXPECT_EQ(closed, 2);
    EXPECT_FALSE(again.closedByServer(std::chrono::milliseconds(100)));
}

// An idle connection makes room before one whose request is under way, even
// when that one has been open longer.
TEST(HttpServerLimitTest, AnIdleConnectionMakesRoomBeforeOneMidRequest) {
    ServerFixture server(limitedTo(2));
    const std::string body = R"({"value":"v"})";
    Client idle(server.endpoint());
    idle.sendRaw("GET /v1/preference/s/user/u/k HTTP/1.1\r\n");
    Client busy(server.endpoint());
    ASSERT_NO_FATAL_FAILURE(startPut(busy, "a", body));

    Client newcomer(server.endpoint());
    EXPECT_EQ(newcomer.get("/v1/preference/s/user/u/k").result_int(), 404);
    EXPECT_TRUE(idle.closedByServer());
    busy.sendRaw(body);
    EXPECT_EQ(busy.receive().result_int(), 204);
    EXPECT_EQ(server.store().get("s", "u", "a"), "v");
}

// At the limit with every connection mid-request and none of them slow for
// long, a newcomer is closed at once; once one ends, a new client is served
// again.
TEST(HttpServerLimitTest, ClosesNewConnectionsWhileEveryOneIsMidRequest) {
    HttpServerOptions options;
    options.maxConnections = 2;
    ServerFixture server(options);
    const std::string body = R"({"value":"v"})";
    Client busy(server.endpoint());
    ASSERT_NO_FATAL_FAILURE(startPut(busy, "a", body));
    auto leaving = std::make_unique<Client>(server.endpoint());
    ASSERT_NO_FATAL_FAILURE(startPut(*leaving, "b", body));

    Client beyond(server.endpoint());
    EXPECT_TRUE(beyond.closedByServer());

    leaving.reset();
    // The server sees the close a moment later; until then a newcomer may
    // still be turned away.
    std::optional<unsigned> served;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!served && std::chrono::steady_clock::now() < deadline) {
        try {
            Client next(server.endpoint());
            served = next.get("/v1/preference/s/user/u/k").result_int();
        } catch (const beast::system_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(served, 404U);
    busy.sendRaw(body);
    EXPECT_EQ(busy.receive().result_int(), 204);
}

// Clients that trickle a body, or take their answers slowly, cannot hold
// every connection: at the limit the one that has kept its body or answer
// in transit longest makes room once that is longer than slowTransferAtLimit,
// so a newcomer is served about that soon, though the transfer timeout is
// ten minutes here.
TEST(HttpServerLimitTest, ClientsThatTrickleOrReadSlowlyCannotKeepANewcomerOut) {
    HttpServerOptions options = limitedTo(3);
    options.transferTimeout = std::chrono::minutes(10);
    options.slowTransferAtLimit = std::chrono::milliseconds(300);
    ServerFixture server(options);
    server.store().set("s", "u", "big", std::string(std::size_t{900} * 1024, 'v'));

    std::vector<std::unique_ptr<Client>> tricklers;
    for (int i = 0; i < 2; ++i) {
        tricklers.push_back(std::make_unique<Client>(server.endpoint()));
        tricklers.back()->sendRaw(
            "PUT /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{");
    }
    // Far more answers than the sockets' buffers hold, none of them read.
    Client reader(server.endpoint());
    std::string pipelined;
    for (int i = 0; i < 40; ++i) {
        pipelined += "GET /v1/preference/s/user/u/big HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    reader.sendRaw(pipelined);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (const auto& trickler : tricklers) {
                try {
                    trickler->sendRaw("x");
                } catch (const beast::system_error&) { // closed to make room
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    std::optional<unsigned> served;
    while (!served && std::chrono::steady_clock::now() < start + std::chrono::seconds(20)) {
        try {
            Client next(server.endpoint());
            served = next.get("/v1/preference/s/user/u/k").result_int();
        } catch (const beast::system_error&) { // closed at once: nobody slow for long enough yet
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    stop = true;
    trickle.join();
    EXPECT_EQ(served, 404U);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the transfer timeout, not the rule, let the newcomer in";
}

// A Transfer-Encoding whose framing the server could read otherwise than a
// client or a proxy would is refused before any body is read, and the
// connection closed: what follows the header, here another request, is
// never served.
TEST(HttpServerTest, RefusesTransferEncodingsThatDoNotEndInChunkedAlone) {
    const std::string smuggled =
        "PUT /v1/preference/s/user/u/smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n"
        R"({"value":"evil"})";
    const std::string chunked = "D\r\n"
                                R"({"value":"v"})"
                                "\r\n0\r\n\r\n";
    struct Case {
        const char* version;
        const char* fields;
        std::string rest; // what follows the header
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"1.1", "Transfer-Encoding: chunked\r\n", chunked, 204},
        {"1.1", "Transfer-Encoding: Chunked\r\n", chunked, 204},
        {"1.1", "Transfer-Encoding: chunked, identity\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: identity\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: gzip\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: chunked;x=1\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: chunked, chunked\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", smuggled, 400},
        {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 21\r\n", chunked + smuggled, 400},
        {"1.0", "Transfer-Encoding: chunked\r\n", chunked + smuggled, 400},
        {"1.1", "Transfer-Encoding: identity, chunked\r\n", chunked + smuggled, 501},
        {"1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked + smuggled, 501},
        {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked + smuggled, 501},
    };
    ServerFixture server;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("HTTP/") + c.version + "\n" + c.fields);
        Client client(server.endpoint());
        client.sendRaw(std::string("PUT /v1/preference/s/user/u/k HTTP/") + c.version + "\r\nHost: x\r\n" + c.fields +
                       "\r\n" + c.rest);
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), c.status);
        if (c.status == 204) {
            EXPECT_EQ(server.store().get("s", "u", "k"), "v");
            EXPECT_EQ(client.get("/v1/preference/s/user/u/k").result_int(), 200); // still in step
            server.store().erase("s", "u", "k");
            continue;
        }
        EXPECT_EQ(response[http::field::content_type], "application/json");
        EXPECT_FALSE(response.keep_alive());
        EXPECT_TRUE(client.closedByServer()); // with no second answer before the close
        EXPECT_FALSE(server.store().get("s", "u", "k"));
        EXPECT_FALSE(server.store().get("s", "u", "smuggled"));
    }
}

// A chunk's size line and the trailer section are read only whole, and
// nothing else bounds them: past a bound they are refused, and the connection
// closed, long before a client has sent all it would (here a megabyte) and
// without holding what it sent.
TEST(HttpServerTest, RefusesAnEndlessChunkExtensionOrTrailer) {
    const std::string megabyte(std::size_t{1024} * 1024, 'x');
    struct Case {
        const char* name;
        std::string body; // after the header
    };
    const std::vector<Case> cases = {
        {"a chunk extension", "d;ext=" + megabyte},
        {"a chunk extension on the last chunk", "0;ext=" + megabyte},
        {"a trailer field", "0\r\nX-Trailer: " + megabyte},
        {"many trailer fields",
         [] {
             std::string fields = "0\r\n";
             for (int i = 0; i < 20000; ++i) {
                 fields += "X-T: 1234567890123456789012345678901234567890\r\n";
             }
             return fields;
         }()},
    };
    ServerFixture server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.endpoint());
        client.sendRaw("PUT /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       c.body);
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), 400);
        EXPECT_FALSE(response.keep_alive());
        EXPECT_TRUE(client.closedByServer());
        EXPECT_FALSE(server.store().get("s", "u", "k"));
    }
    // A trailer of a few fields is read as before.
    Client client(server.endpoint());
    client.sendRaw("PUT /v1/preference/s/user/u/k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "D;name=value\r\n"
                   R"({"value":"v"})"
                   "\r\n0\r\nX-Checksum: 1\r\n\r\n");
    EXPECT_EQ(client.receive().result_int(), 204);
    EXPECT_EQ(server.store().get("s", "u", "k"), "v");
}

// RFC 9112 section 3.2: exactly one Host in HTTP/1.1. A second Origin or
// Sec-Fetch-Site could hide a browser's own from the checks that read the
// first, so neither may come twice: not even a stop gets through that way.
TEST(HttpServerTest, RefusesAMissingOrRepeatedHostAndRepeatedBrowserFields) {
    struct Case {
        const char* name;
        const char* requestLine;
        const char* fields;
        unsigned status;
    };
    const char* get = "GET /v1/preference/s/user/u/k HTTP/1.1";
    const char* stop = "PUT /_emulator/shutdown HTTP/1.1";
    const std::vector<Case> cases = {
        {"no Host in HTTP/1.1", get, "", 400},
        {"two Host fields", get, "Host: 127.0.0.1\r\nHost: evil.test\r\n", 400},
        {"two Host fields in HTTP/1.0", "GET /v1/preference/s/user/u/k HTTP/1.0",
         "Host: 127.0.0.1\r\nHost: evil.test\r\n", 400},
        {"no Host in HTTP/1.0, which may leave it out", "GET /v1/preference/s/user/u/k HTTP/1.0", "", 404},
        {"one Host", get, "Host: 127.0.0.1\r\n", 404},
        {"two Sec-Fetch-Site fields on the stop", stop,
         "Host: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 400},
        {"two Origin fields on the stop", stop,
         "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nOrigin: http://evil.test\r\n", 400},
        {"two Sec-Fetch-Site fields anywhere", get,
         "Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n", 400},
    };
    ServerFixture server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.endpoint());
        client.sendRaw(std::string(c.requestLine) + "\r\n" + c.fields + "Content-Length: 0\r\n\r\n");
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), c.status);
        if (c.status == 400) {
            EXPECT_FALSE(response.keep_alive());
            EXPECT_TRUE(client.closedByServer());
        }
    }
    EXPECT_EQ(server.stopsAsked(), 0);

    Client client(server.endpoint());
    client.sendRaw(std::string(stop) +
                   "\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.receive().result_int(), 202);
    EXPECT_EQ(server.stopsAsked(), 1);
}

FaultSettings faultSettings(double failureRate, double dropRate, std::chrono::milliseconds latency = {}) {
    FaultSettings settings;
    settings.failureRate = failureRate;
    settings.dropRate = dropRate;
    settings.latency = {latency, latency};
    return settings;
}

// One server whose fault settings change from case to case while it runs.
TEST(HttpServerFaultTest, CarriesOutEachFaultOnItsConnection) {
    using std::chrono::milliseconds;
    FaultSettings failWithRetryAfter = faultSettings(1, 0);
    failWithRetryAfter.retryAfterSeconds = 7;
    struct Case {
        const char* name;
        FaultSettings settings;
        const char* instruction;
        unsigned status; // 0: closed without an answer
        const char* retryAfter;
        milliseconds atLeast;
    };
    const std::vector<Case> cases = {
        {"no faults", {}, nullptr, 204, "", milliseconds(0)},
        {"every request fails", failWithRetryAfter, nullptr, 503, "7", milliseconds(0)},
        {"every request is dropped", faultSettings(0, 1), nullptr, 0, "", milliseconds(0)},
        {"every request is delayed", faultSettings(0, 0, milliseconds(300)), nullptr, 204, "", milliseconds(300)},
        {"failure asked for", {}, "status=429; retry-after=2", 429, "2", milliseconds(0)},
        {"drop asked for", {}, "drop", 0, "", milliseconds(0)},
        {"drop after a delay asked for", {}, "drop; latency=200", 0, "", milliseconds(200)},
        {"delay asked for", {}, "latency=300", 204, "", milliseconds(300)},
        {"failure and delay asked for", {}, "status=500; latency=200", 500, "", milliseconds(200)},
        {"no fault asked for, over the rates", faultSettings(0.5, 0.5), "none", 204, "", milliseconds(0)},
        {"malformed instruction", faultSettings(0, 1), "latency=slow", 400, "", milliseconds(0)},
    };
    const auto faults = std::make_shared<FaultInjector>(7);
    ServerFixture server({}, faults);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faults->setSettings(c.settings);
        const std::string key = "k" + std::to_string(index++);
        const std::string target = "/v1/preference/s/user/u/" + key;
        Client client(server.endpoint());
        const auto started = std::chrono::steady_clock::now();
        client.send(http::verb::put, target, c.instruction, R"({"value":"v"})");
        if (c.status == 0) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            const auto response = client.receive();
            EXPECT_EQ(response.result_int(), c.status);
            EXPECT_EQ(response[http::field::retry_after], c.retryAfter);
            // The connection serves on, as after any answer.
            client.send(http::verb::get, target, "none");
            EXPECT_EQ(client.receive().result_int(), c.status == 204 ? 200 : 404);
        }
        // A little slack for clocks that tick coarsely; no upper bound.
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.atLeast - milliseconds(10));
        EXPECT_EQ(server.store().get("s", "u", key).has_value(), c.status == 204);
    }
}

// With one thread serving, an answer waiting out its delay leaves the thread
// free for everyone else.
TEST(HttpServerFaultTest, ADelayedAnswerHoldsUpNoOtherRequest) {
    ServerFixture server({}, std::make_shared<FaultInjector>(1), 1);
    server.store().set("s", "u", "k", "v");
    Client slow(server.endpoint());
    slow.send(http::verb::get, "/v1/preference/s/user/u/k", "latency=10000");
    Client other(server.endpoint());
    EXPECT_EQ(other.get("/v1/preference/s/user/u/k").result_int(), 200);
    EXPECT_FALSE(slow.answerArrived());
}

} // namespace
} // namespace BrisvaneEmulator

namespace BrisvaneEmulator {
namespace {

// What the inspector lists is what went over the wire: decoded names, the
// status sent (none for a drop), the fault that fired, and requests the
// server could not even read; never the inspector's own requests.
TEST(HttpServerInspectorTest, RecordsEachRequestAsItWasAnswered) {
    HttpServerOptions options;
    options.maxBodyBytes = 64;
    options.journal = std::make_shared<RequestJournal>(20);
    ServerFixture server(options, std::make_shared<FaultInjector>(3));
    Client client(server.endpoint());
    client.send(http::verb::put, "/v1/preference/my%20app/user/al%2Fice/theme", nullptr, R"({"value":"dark"})");
    EXPECT_EQ(client.receive().result_int(), 204);
    client.send(http::verb::get, "/v2/preferences/my%20app/user/al%2Fice", "status=503; retry-after=2");
    EXPECT_EQ(client.receive().result_int(), 503);
    EXPECT_EQ(client.get("/_inspector/api/preferences").result_int(), 200);
    EXPECT_EQ(client.get("/elsewhere").result_int(), 404);
    client.send(http::verb::get, "/v1/preference/s/user/u/k", "drop");
    EXPECT_TRUE(client.closedByServer());
    Client another(server.endpoint());
    another.send(http::verb::put, "/v1/preference/s/user/u/big", nullptr, std::string(100, 'x'));
    EXPECT_EQ(another.receive().result_int(), 413);

    Client reader(server.endpoint());
    const auto listing = reader.get("/_inspector/api/requests");
    ASSERT_EQ(listing.result_int(), 200);
    const boost::json::array requests = boost::json::parse(listing.body()).at("requests").as_array();
    ASSERT_EQ(requests.size(), 5U);
    const auto field = [&requests](std::size_t newest, const char* name) { return requests.at(newest).at(name); };

    EXPECT_EQ(field(4, "method"), "PUT");
    EXPECT_EQ(field(4, "target"), "/v1/preference/my%20app/user/al%2Fice/theme");
    EXPECT_EQ(field(4, "scope"), "my app");
    EXPECT_EQ(field(4, "user"), "al/ice");
    EXPECT_EQ(field(4, "key"), "theme");
    EXPECT_EQ(field(4, "status"), 204);
    EXPECT_EQ(field(4, "request").at("body"), R"({"value":"dark"})");
    EXPECT_TRUE(field(4, "fault").is_null());
    EXPECT_TRUE(field(4, "latencyMs").is_number());
    EXPECT_EQ(field(4, "time").as_string().size(), std::string_view("2026-12-23T02:01:02.345Z").size());

    EXPECT_TRUE(field(3, "key").is_null()); // the listing of all settings
    EXPECT_EQ(field(3, "status"), 503);
    EXPECT_EQ(field(3, "fault"), "status=503 retry-after=2 (header)");
    EXPECT_EQ(field(3, "response").at("body"), R"json({"error":"failure injected by the emulator (status 503)"})json");

    EXPECT_EQ(field(2, "target"), "/elsewhere");
    EXPECT_TRUE(field(2, "scope").is_null());

    EXPECT_TRUE(field(1, "status").is_null());
    EXPECT_EQ(field(1, "fault"), "drop (header)");

    EXPECT_EQ(field(0, "method"), "PUT");
    EXPECT_EQ(field(0, "status"), 413);
    EXPECT_EQ(field(0, "request").at("size"), 0); // refused before its body was read
}

} // namespace
} // namespace BrisvaneEmulator
