#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// A forwarding HTTP proxy on 127.0.0.1 (ephemeral port). Whatever host a
// request names, it goes to one upstream server on 127.0.0.1, so no name is
// ever resolved: an absolute-form request ("GET http://service.invalid:1234/a
// HTTP/1.1") is sent on in origin form ("GET /a HTTP/1.1") with its headers
// and body, and the answer relayed back; a CONNECT opens a tunnel to the
// upstream. Each connection carries one request and is then closed. Serves on
// a thread of its own until destroyed, and stops at once whatever its
// connections are doing.
class LoopbackForwardingProxy {
public:
    explicit LoopbackForwardingProxy(std::uint16_t upstreamPort);
    ~LoopbackForwardingProxy();
    LoopbackForwardingProxy(const LoopbackForwardingProxy&) = delete;
    LoopbackForwardingProxy& operator=(const LoopbackForwardingProxy&) = delete;
    LoopbackForwardingProxy(LoopbackForwardingProxy&&) = delete;
    LoopbackForwardingProxy& operator=(LoopbackForwardingProxy&&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;

    // The header section of each request received (its request line first),
    // as it arrived.
    std::vector<std::string> requests() const;
    std::size_t connectionCount() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
