#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace TestSupport {

// A TCP socket of the test's own on 127.0.0.1, holding its port for as long as
// it lives. Bound only, it refuses every connection; listening, it takes
// connections into its backlog and never answers them.
class LoopbackSocket {
public:
    enum class Mode { Refusing, Silent };
    explicit LoopbackSocket(Mode mode);

    // http://127.0.0.1:PORT
    std::string url() const;

private:
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::socket m_bound{m_context};
    boost::asio::ip::tcp::acceptor m_listening{m_context};
    unsigned short m_port = 0;
};

} // namespace TestSupport
