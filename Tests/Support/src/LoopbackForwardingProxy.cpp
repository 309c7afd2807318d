/*
 * Relays one HTTP exchange, or one CONNECT tunnel, per connection between a client and a fixed
 * upstream port on 127.0.0.1. A raw server accepts the sockets and keeps the request records, and
 * hands each socket to the serve coroutine. That reads the header section, connects upstream, then
 * either tunnels bytes both ways or rewrites the request, sends it and relays the answer. Socket
 * errors end the coroutine, and its sockets close as they go out of scope.
 */
#include "RecordingRawServer.h"

#include <TestSupport/LoopbackForwardingProxy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

namespace TestSupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// More than any request or answer header section of the tests.
constexpr std::size_t maxHeaderBytes = std::size_t{1024} * 1024;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so std::get<0>(...) used as a condition means "it failed".
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The size test comes first because std::equal reads prefix.size() characters of text without a
// check of its own.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The header lines of a section after its first line, without those that
// govern the connection: the proxy closes each one after its answer.
std::string endToEndHeaders(std::string_view section, std::size_t& contentLength) {
    // For "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" this returns "Host: x\r\n".
    // The blank line is left out, so the caller can add headers of its own before ending the
    // section.
    std::string kept;
    std::size_t start = section.find("\r\n");
    while (start != std::string_view::npos) {
        start += 2;
        const std::size_t end = section.find("\r\n", start);
        // Two line ends in a row (end == start) are the blank line that closes the section.
        if (end == std::string_view::npos || end == start) {
            break;
        }
        const std::string_view line = section.substr(start, end - start);
        if (startsWithIgnoringCase(line, "content-length:")) {
            // 15 is the length of "content-length:". A value of nothing but spaces makes the
            // search return npos, which min turns into removing the whole value; from_chars then
            // leaves contentLength as the caller set it.
            std::string_view value = line.substr(15);
            value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
            std::from_chars(value.data(), value.data() + value.size(), contentLength);
        }
        if (!startsWithIgnoringCase(line, "connection:") && !startsWithIgnoringCase(line, "proxy-connection:") &&
            !startsWithIgnoringCase(line, "keep-alive:")) {
            kept.append(line).append("\r\n");
        }
        // Stays on this line's "\r\n"; the next round steps over it.
        start = end;
    }
    return kept;
}

// Copies what one socket receives to the other until the first ends, then
// ends the other's sending side.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, std::size_t{16} * 1024> buffer{};
    for (;;) {
        const auto [readError, got] = co_await from.async_read_some(asio::buffer(buffer), tuple);
        // Bytes are passed on before the read error is looked at, so data delivered together with
        // an error is not lost.
        if (got > 0 && std::get<0>(co_await asio::async_write(to, asio::buffer(buffer.data(), got), tuple))) {
            break;
        }
        if (readError) {
            break;
        }
    }
    // Closes one direction only: the peer sees the end of the data but can still send, which the
    // pump running the other way relies on.
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

} // namespace

class LoopbackForwardingProxy::Impl {
public:
    explicit Impl(std::uint16_t upstreamPort)
        : m_upstream(asio::ip::address_v4::loopback(), upstreamPort),
          m_server([this](tcp::socket socket, std::size_t /*index*/) { return serve(std::move(socket)); }) {}

    std::string url() const { return m_server.url(); }
    std::vector<std::string> requests() const { return m_server.requests(); }
    std::size_t connectionCount() const { return m_server.connectionCount(); }

private:
    asio::awaitable<void> serve(tcp::socket client) {
        using namespace asio::experimental::awaitable_operators;
        std::string received;
        const std::size_t headerBytes = co_await m_server.readHeaderSection(client, received, maxHeaderBytes);
        if (headerBytes == 0) {
            co_return;
        }
        // A copy of its own, because the views taken below (method, target, version) point into it
        // for the rest of the coroutine. What stays in received is whatever arrived after the
        // headers: the start of a body, or early tunnel bytes.
        const std::string section = received.substr(0, headerBytes);
        received.erase(0, headerBytes);
        // "METHOD TARGET VERSION"
        const std::string_view requestLine = std::string_view(section).substr(0, section.find("\r\n"));
        const std::size_t firstSpace = requestLine.find(' ');
        const std::size_t lastSpace = requestLine.rfind(' ');
        if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
            co_return;
        }
        const std::string_view method = requestLine.substr(0, firstSpace);
        const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
        const std::string_view version = requestLine.substr(lastSpace + 1);

        tcp::socket upstream(client.get_executor());
        // Connecting comes before the method is looked at, so an unreachable upstream gives a 502
        // to CONNECT and plain requests alike.
        if (std::get<0>(co_await upstream.async_connect(m_upstream, tuple))) {
            const std::string_view refusal =
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(refusal), tuple);
            co_return;
        }

        if (method == "CONNECT") {
            const std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
            // The client must see the 200 before any tunnel data. Bytes it sent along with its
            // CONNECT are already out of the socket, so the pump would miss them and they are
            // written here first.
            if (std::get<0>(co_await asio::async_write(client, asio::buffer(established), tuple)) ||
                (!received.empty() &&
                 std::get<0>(co_await asio::async_write(upstream, asio::buffer(received), tuple)))) {
                co_return;
            }
            // Waits for both directions, so one side finishing its sending does not cut off what
            // the other still has to say.
            co_await (pump(client, upstream) && pump(upstream, client));
            co_return;
        }

        // The absolute form's path and query, in origin form.
        constexpr std::string_view scheme = "http://";
        if (!startsWithIgnoringCase(target, scheme)) {
            co_return;
        }
        const std::size_t pathStart = target.find('/', scheme.size());
        const std::string_view path = pathStart == std::string_view::npos ? "/" : target.substr(pathStart);
        std::size_t contentLength = 0;
        std::string forwarded = std::string(method) + " " + std::string(path) + " " + std::string(version) + "\r\n" +
                                endToEndHeaders(section, contentLength) + "Connection: close\r\n\r\n";
        // The body is collected whole before anything goes upstream; part of it may already have
        // come with the headers. A client that ends early gets its request dropped.
        while (received.size() < contentLength) {
            std::array<char, std::size_t{16} * 1024> buffer{};
            const auto [error, got] = co_await client.async_read_some(asio::buffer(buffer), tuple);
            received.append(buffer.data(), got);
            if (error) {
                co_return;
            }
        }
        forwarded.append(received);
        if (std::get<0>(co_await asio::async_write(upstream, asio::buffer(forwarded), tuple))) {
            co_return;
        }

        // The answer, told to close the connection, then whatever follows its
        // headers until the upstream closes.
        std::string answer;
        // The read may run past the blank line, so answer can hold the start of the body too;
        // answerHeaderBytes counts up to and including the blank line.
        const auto [answerError, answerHeaderBytes] =
            co_await asio::async_read_until(upstream, asio::dynamic_buffer(answer, maxHeaderBytes), "\r\n\r\n", tuple);
        if (answerError) {
            co_return;
        }
        const std::string_view answerSection = std::string_view(answer).substr(0, answerHeaderBytes);
        std::size_t ignoredLength = 0;
        // The + 2 keeps the status line's own "\r\n". The length found in the answer is not used,
        // since the upstream closing its side marks the end of the body.
        std::string relayed = std::string(answerSection.substr(0, answerSection.find("\r\n") + 2)) +
                              endToEndHeaders(answerSection, ignoredLength) + "Connection: close\r\n\r\n" +
                              answer.substr(answerHeaderBytes);
        if (std::get<0>(co_await asio::async_write(client, asio::buffer(relayed), tuple))) {
            co_return;
        }
        co_await pump(upstream, client);
    }

    const tcp::endpoint m_upstream;
    // Last: it serves from its construction, towards the upstream above.
    detail::RecordingRawServer m_server;
};

LoopbackForwardingProxy::LoopbackForwardingProxy(std::uint16_t upstreamPort)
    : m_impl(std::make_unique<Impl>(upstreamPort)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
LoopbackForwardingProxy::~LoopbackForwardingProxy() = default;

std::string LoopbackForwardingProxy::url() const {
    return m_impl->url();
}

std::vector<std::string> LoopbackForwardingProxy::requests() const {
    return m_impl->requests();
}

std::size_t LoopbackForwardingProxy::connectionCount() const {
    return m_impl->connectionCount();
}

} // namespace TestSupport
