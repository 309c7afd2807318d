#include <TestSupport/RawAnswerServer.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <thread>
#include <utility>

namespace TestSupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Nothing blocks in a socket call, so stopping the io_context ends it at once.
class RawAnswerServer::Impl {
public:
    explicit Impl(std::string answer)
        : m_answer(std::move(answer)), m_acceptor(m_io, {asio::ip::address_v4::loopback(), 0}) {
        acceptNext();
        m_thread = std::thread([this] { m_io.run(); });
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) = delete;
    Impl& operator=(Impl&&) = delete;
    ~Impl() {
        m_io.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/"; }

private:
    struct Connection {
        explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
        tcp::socket socket;
        std::string received;
    };

    void acceptNext() {
        m_acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error) {
                return;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            asio::async_read_until(connection->socket, asio::dynamic_buffer(connection->received), "\r\n\r\n",
                                   [this, connection](const boost::system::error_code& readError, std::size_t) {
                                       if (!readError) {
                                           answer(connection);
                                       }
                                   });
            acceptNext();
        });
    }

    void answer(const std::shared_ptr<Connection>& connection) {
        asio::async_write(connection->socket, asio::buffer(m_answer),
                          [connection](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                              connection->socket.close(ignored);
                          });
    }

    const std::string m_answer;
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

RawAnswerServer::RawAnswerServer(std::string answer) : m_impl(std::make_unique<Impl>(std::move(answer))) {}

RawAnswerServer::~RawAnswerServer() = default;

std::string RawAnswerServer::url() const {
    return m_impl->url();
}

} // namespace TestSupport
