#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace SideBySide {

// The least a client can do for the service's requests, a floor for the
// others: request bytes written as they are to one kept-alive HTTP/1.1
// connection to 127.0.0.1, the answer read with the framing that the fixed
// answers need (its status and Content-Length, no body for 1xx, 204 and
// 304) into a buffer kept from one request to the next, and no more JSON
// than finding a read's value; a write's body comes ready-made. It sends the
// headers libcurl sends for the other clients. Plain HTTP only; connects on
// its first request, and again when the server has closed a kept
// connection. Not thread-safe.
class RawSocketClient {
public:
    // baseUrl: http://127.0.0.1:PORT, a path after it kept as a prefix.
    RawSocketClient(const std::string& baseUrl, const std::string& scope, const std::string& user,
                    const std::string& userAgent);
    RawSocketClient(const RawSocketClient&) = delete;
    RawSocketClient& operator=(const RawSocketClient&) = delete;
    RawSocketClient(RawSocketClient&&) = delete;
    RawSocketClient& operator=(RawSocketClient&&) = delete;
    ~RawSocketClient();

    // The "value" string of a 200 answer, as it stands in the body (the
    // values read hold no escapes); a view into the answer buffer.
    std::optional<std::string_view> getPreference(std::string_view key);
    // body: the JSON to send. True for any 2xx answer.
    bool setPreference(std::string_view key, std::string_view body);
    // True for a 200 answer, read whole; asked for gzip, left undecoded,
    // when compressed is set.
    bool getAllSettings(bool compressed = false);
    bool clearPreference(std::string_view key);

    // The last answer's status (0 when none came) and why not, for messages.
    std::string describeLastOutcome() const;

private:
    void startRequest(std::string_view method, std::string_view path, std::string_view key);
    bool exchange(std::string_view body);
    void receive();
    std::size_t receiveSome(std::size_t have);

    unsigned short m_port = 0;
    // The host header and the fixed headers after the request line.
    std::string m_fixedHeaders;
    std::string m_preferencePath;
    std::string m_listingPath;
    std::string m_head;
    struct Connection;
    std::unique_ptr<Connection> m_connection;
    // The answer buffer, grown when an answer needs more and kept.
    std::vector<char> m_buffer;
    std::string_view m_body;
    int m_status = 0;
    std::string m_failure;
};

// The TCP connections this process holds open now (Linux: the established
// entries of /proc/self/net/tcp and tcp6 among its descriptors).
std::size_t openSockets();

// Samples openSockets() on a thread of its own, every 20 ms, until stopped,
// for the most open at once.
class SocketSampler {
public:
    SocketSampler();
    SocketSampler(const SocketSampler&) = delete;
    SocketSampler& operator=(const SocketSampler&) = delete;
    SocketSampler(SocketSampler&&) = delete;
    SocketSampler& operator=(SocketSampler&&) = delete;
    ~SocketSampler();

    // The most sockets seen; samples no more.
    std::size_t stop();

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_most{0};
    std::thread m_sampler;
};

} // namespace SideBySide
