#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// One request as the server received it.
struct RecordedRequest {
    std::string method; // "GET", "PUT", ...
    std::string target; // the request target as sent, e.g. "/v1/preference/s/user/u/k"
    std::vector<std::pair<std::string, std::string>> headers; // in the order received
    std::string body;
    std::size_t connectionId = 0; // counts from 1 in the order connections were accepted

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

// What the server answers to one request.
struct ScriptedResponse {
    int status = 200;
    std::string body;
    // A header "Transfer-Encoding: chunked" sends the body chunked, without a
    // Content-Length.
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long before answering (for timeout tests).
    std::chrono::milliseconds delay{0};
    // Closes the connection after answering.
    bool closeConnection = false;
};

// A real HTTP/1.1 server on 127.0.0.1 with an ephemeral port, serving on a
// thread of its own until destroyed. Connections are kept alive unless the
// handler asks otherwise. The handler may be called from several threads at
// once (one per open connection). Given a TLS identity it serves HTTPS: a
// connection whose handshake fails is counted but records no request.
class LoopbackHttpServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    // What the server presents in the TLS handshake, as PEM texts.
    struct TlsIdentity {
        std::string certificateChainPem; // the server's certificate first, then any intermediates
        std::string privateKeyPem;
    };

    // The default handler answers 200 with an empty body.
    explicit LoopbackHttpServer(Handler handler = {});
    // Serves HTTPS; throws if the certificate or key cannot be loaded.
    explicit LoopbackHttpServer(TlsIdentity identity, Handler handler = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer(LoopbackHttpServer&&) = delete;
    LoopbackHttpServer& operator=(LoopbackHttpServer&&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", or "https://..." when serving TLS.
    std::string baseUrl() const;

    void setHandler(Handler handler);
    std::vector<RecordedRequest> requests() const;
    std::size_t connectionCount() const;
    // The most connections that were open at once: accepted, and not yet
    // closed by either side.
    std::size_t mostOpenConnections() const;
    // Over TLS, the protocols each client offered in its handshake (ALPN),
    // comma-separated, one entry per handshake; "" for a client that offered
    // none. The server speaks HTTP/1.1 alone.
    std::vector<std::string> offeredProtocols() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// A loopback port on which nothing listens (bound once, then released), for
// tests of refused connections.
std::uint16_t unusedLoopbackPort();

} // namespace TestSupport
