/*
 * Holds a system-chosen loopback port, either listening with no accept here or only bound, and
 * gives its URL.
 */
#include <TestSupport/LoopbackSocket.h>

namespace TestSupport {

LoopbackSocket::LoopbackSocket(Mode mode) {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    if (mode == Mode::Silent) {
        m_listening.open(loopback.protocol());
        m_listening.bind(loopback);
        // The kernel completes handshakes into this backlog, so clients connect but get no answer.
        m_listening.listen(16);
        m_port = m_listening.local_endpoint().port();
    } else {
        // Bound without listening: the port stays taken, yet connections to it are refused.
        m_bound.open(loopback.protocol());
        m_bound.bind(loopback);
        m_port = m_bound.local_endpoint().port();
    }
}

std::string LoopbackSocket::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace TestSupport
