#pragma once

#include <string>

namespace SideBySide {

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
};

} // namespace SideBySide
