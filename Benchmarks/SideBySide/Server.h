#pragma once

#include <optional>
#include <string>

namespace SideBySide {

// Where a server also serves HTTPS, and what a client must trust for it.
struct TlsEndpoint {
    // https://127.0.0.1:PORT
    std::string baseUrl;
    // The certificate of the authority that issued the server's.
    std::string caBundlePath;
};

// A preferences server on loopback that both clients are pointed at.
class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;
    virtual ~Server() = default;

    // http://127.0.0.1:PORT
    virtual std::string baseUrl() const = 0;
    // What it is, for the report, e.g. "nginx 1.22.1, 8 workers".
    virtual std::string description() const = 0;
    // Nothing for a server that speaks plain HTTP only.
    virtual std::optional<TlsEndpoint> tlsEndpoint() const { return std::nullopt; }
};

} // namespace SideBySide
