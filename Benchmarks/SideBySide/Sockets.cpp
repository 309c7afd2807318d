/*
 * Counts the TCP connections this process holds open, by reading Linux's /proc, and implements a
 * small HTTP/1.1 client on a blocking socket. A sampler thread repeats the count and keeps the
 * highest one until it is stopped. In the client, each request method composes its head in m_head,
 * and exchange sends it with the body and has receive read the answer into m_buffer. The
 * connection is kept from one request to the next. The body is a view into that buffer, so it
 * holds only until the next request.
 */
#include "Sockets.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace SideBySide {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// The least room a read into the answer buffer is given.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// The status of "HTTP/1.1 200 OK..."; 0 for anything else.
int statusOf(std::string_view headers) {
    // "HTTP/1.1 " takes up positions 0 to 8, so the three digits start at 9. Parsing stops at the
    // first non-digit: "20x" yields 20, which receive then refuses as below 200.
    constexpr std::size_t kStatusAt = 9;
    int status = 0;
    if (!headers.starts_with("HTTP/1.") || headers.size() < kStatusAt + 3 ||
        std::from_chars(headers.data() + kStatusAt, headers.data() + kStatusAt + 3, status).ec != std::errc()) {
        return 0;
    }
    return status;
}

// The Content-Length header's value, its name in any case.
std::optional<std::size_t> contentLength(std::string_view headers) {
    // Must be in lower case, since sameLetter lowers only the character from the answer.
    constexpr std::string_view kName = "content-length:";
    const auto sameLetter = [](char lower, char any) { return lower == std::tolower(static_cast<unsigned char>(any)); };
    // Starting at the first line break skips the status line. The headers arrive without their
    // closing blank line, so the last line has no break after it; the length passed to substr is
    // then huge and is cut to what remains.
    for (std::size_t at = headers.find("\r\n"); at != std::string_view::npos; at = headers.find("\r\n", at)) {
        at += 2;
        const std::string_view line = headers.substr(at, headers.find("\r\n", at) - at);
        // The length test keeps std::equal from reading past a short line, and also skips a header
        // that has no value.
        if (line.size() <= kName.size() || !std::equal(kName.begin(), kName.end(), line.begin(), sameLetter)) {
            continue;
        }
        std::string_view digits = line.substr(kName.size());
        // A value of spaces alone makes find_first_not_of return npos; the min turns that into the
        // full size, leaving nothing to parse and so no length. " 42" becomes "42".
        digits.remove_prefix(std::min(digits.find_first_not_of(' '), digits.size()));
        std::size_t length = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), length).ec != std::errc()) {
            return std::nullopt;
        }
        return length;
    }
    return std::nullopt;
}

// Any 2xx will do for writes and deletions, which may be answered with 204 and no body. The two
// reading requests insist on 200.
bool successful(int status) {
    return status >= 200 && status < 300;
}

} // namespace

std::size_t openSockets() {
    // The inodes of this process's sockets, then those of them that are TCP
    // connections: libcurl also holds socket pairs of its own to wake its
    // waits, which are no connections.
    std::unordered_set<std::string> inodes;
    std::error_code error;
    // With an error code passed in, a directory that cannot be opened reads as empty, and the
    // result is 0 instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable; // a descriptor closed while listed
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).native();
        if (target.starts_with("socket:[") && target.ends_with("]")) {
            // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has
            // 14, so 14 - 9 = 5 remain, "12345".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::size_t connections = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        // These tables list the connections of the whole network namespace, other processes'
        // included, which is why the inodes are matched. A table that cannot be opened adds
        // nothing.
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string column;
            std::string state;
            std::string inode;
            // Column 3 is the state and column 9 the inode. Ending after ten columns leaves the
            // inode as the last value stored.
            for (int i = 0; i < 10 && fields >> column; ++i) {
                if (i == 3) {
                    state = column;
                }
                inode = column;
            }
            if (state == "01" && inodes.contains(inode)) { // ESTABLISHED
                ++connections;
            }
        }
    }
    return connections;
}

// The thread starts while the object is still being constructed, so m_stop and m_most have to be
// initialised before m_sampler.
SocketSampler::SocketSampler()
    : m_sampler([this] {
          while (!m_stop) {
              m_most = std::max(m_most.load(), openSockets());
              // A peak that comes and goes between two samples is missed, and stop may have to
              // wait out one such pause.
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}

// The thread uses this object's members, so it has to end before they are destroyed, even if stop
// was never called.
SocketSampler::~SocketSampler() {
    stop();
}

// May be called again: the thread is joined once and later calls return the same peak. The flag is
// set before the join, which would otherwise never return, and the peak is read after it so that
// the last sample counts.
std::size_t SocketSampler::stop() {
    m_stop = true;
    if (m_sampler.joinable()) {
        m_sampler.join();
    }
    return m_most;
}

} // namespace SideBySide

namespace SideBySide {

RawSocketClient::RawSocketClient(const std::string& baseUrl, const std::string& scope, const std::string& user,
                                 const std::string& userAgent) {
    constexpr std::string_view kOrigin = "http://127.0.0.1:";
    const char* const end = baseUrl.data() + baseUrl.size();
    const auto [next, error] = baseUrl.starts_with(kOrigin)
                                   ? std::from_chars(baseUrl.data() + kOrigin.size(), end, m_port)
                                   : std::from_chars_result{baseUrl.data(), std::errc::invalid_argument};
    if (error != std::errc() || m_port == 0 || (next != end && *next != '/')) {
        throw std::invalid_argument("the raw-socket client speaks plain HTTP to 127.0.0.1 only, not to " + baseUrl);
    }
    const std::string prefix(next, end);
    // Ends in a slash because startRequest appends the key directly. Scope, user and key go in
    // unescaped and must already be fit for a URL.
    m_preferencePath = prefix + "/v1/preference/" + scope + "/user/" + user + "/";
    m_listingPath = prefix + "/v2/preferences/" + scope + "/user/" + user;
    m_fixedHeaders = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    if (!userAgent.empty()) {
        m_fixedHeaders += "User-Agent: " + userAgent + "\r\n";
    }
}

// Leaves the header block open: the caller adds its own headers and the blank line that ends them.
// Assigning into m_head reuses the memory of earlier requests.
void RawSocketClient::startRequest(std::string_view method, std::string_view path, std::string_view key) {
    m_head.assign(method).append(" ").append(path).append(key).append(" HTTP/1.1\r\n").append(m_fixedHeaders);
}

std::optional<std::string_view> RawSocketClient::getPreference(std::string_view key) {
    constexpr int kStatusOk = 200;
    startRequest("GET", m_preferencePath, key);
    m_head.append("Accept: */*\r\n\r\n");
    if (!exchange({}) || m_status != kStatusOk) {
        return std::nullopt;
    }
    // A text search, not a JSON parse: it needs the member written without spaces and a value
    // without escaped quotes. In {"value":"dark"} the member is at 1, the value starts at 1 + 9 =
    // 10 and the quote at 14 ends it.
    constexpr std::string_view kMember = R"("value":")";
    const std::size_t member = m_body.find(kMember);
    const std::size_t start = member == std::string_view::npos ? member : member + kMember.size();
    const std::size_t end = start == std::string_view::npos ? start : m_body.find('"', start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return m_body.substr(start, end - start);
}

bool RawSocketClient::setPreference(std::string_view key, std::string_view body) {
    startRequest("PUT", m_preferencePath, key);
    m_head.append("Accept: application/json\r\nContent-Type: application/json\r\nContent-Length: ");
    // Enough for any 64-bit size, which has at most 20 digits.
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.begin(), digits.end(), body.size());
    m_head.append(digits.begin(), end).append("\r\n\r\n");
    return error == std::errc() && exchange(body) && successful(m_status);
}

// A compressed body is not unpacked; any non-empty answer with status 200 counts as success.
bool RawSocketClient::getAllSettings(bool compressed) {
    constexpr int kStatusOk = 200;
    startRequest("GET", m_listingPath, {});
    m_head.append(compressed ? "Accept: */*\r\nAccept-Encoding: gzip\r\n\r\n" : "Accept: */*\r\n\r\n");
    return exchange({}) && m_status == kStatusOk && !m_body.empty();
}

bool RawSocketClient::clearPreference(std::string_view key) {
    startRequest("DELETE", m_preferencePath, key);
    m_head.append("Accept: */*\r\n\r\n");
    return exchange({}) && successful(m_status);
}

// Asio's blocking calls are plain send and recv on the socket.
struct RawSocketClient::Connection {
    boost::asio::io_context context;
    // Declared after the context it is built on, so it is also destroyed before it.
    boost::asio::ip::tcp::socket socket{context};
};

RawSocketClient::~RawSocketClient() = default;

bool RawSocketClient::exchange(std::string_view body) {
    m_status = 0;
    m_body = {};
    m_failure.clear();
    // A kept connection that the server has closed fails at once; a fresh
    // one is tried then, as libcurl does.
    for (;;) {
        // Limits the loop to two attempts: a failure on a kept connection drops it, so the next
        // pass is fresh and its failure is final.
        const bool fresh = !m_connection;
        try {
            if (fresh) {
                m_connection = std::make_unique<Connection>();
                m_connection->socket.connect({boost::asio::ip::address_v4::loopback(), m_port});
                // As libcurl does by default.
                m_connection->socket.set_option(boost::asio::ip::tcp::no_delay(true));
            }
            // Head and body go out in one gathered write; with no_delay set, separate writes could
            // leave as separate packets.
            const std::array<boost::asio::const_buffer, 2> request = {boost::asio::buffer(m_head),
                                                                      boost::asio::buffer(body)};
            boost::asio::write(m_connection->socket, request);
            receive();
            return true;
        } catch (const std::exception& error) {
            // Errors thrown by receive land here too. The connection is dropped because unread
            // bytes on it would be taken for the start of the next answer.
            m_connection.reset();
            m_status = 0;
            m_failure = error.what();
            if (fresh) {
                return false;
            }
        }
    }
}

std::size_t RawSocketClient::receiveSome(std::size_t have) {
    // Guarantees room for the read, since a read into no space would return 0 and the callers'
    // loops would not advance. The return value is the new total, not the bytes just read.
    if (have == m_buffer.size()) {
        m_buffer.resize(std::max(kReadChunk, m_buffer.size() * 2));
    }
    return have + m_connection->socket.read_some(boost::asio::buffer(m_buffer.data() + have, m_buffer.size() - have));
}

void RawSocketClient::receive() {
    constexpr int kNoContent = 204;
    constexpr int kNotModified = 304;
    std::size_t have = 0;
    std::size_t headerEnd = std::string_view::npos;
    while (headerEnd == std::string_view::npos) {
        // Steps back three bytes because the blank line may be split between two reads: with 100
        // bytes held, the search resumes at 97.
        const std::size_t searchFrom = have < kHeaderEnd.size() ? 0 : have - kHeaderEnd.size() + 1;
        have = receiveSome(have);
        headerEnd = std::string_view(m_buffer.data(), have).find(kHeaderEnd, searchFrom);
    }
    const std::string_view headers(m_buffer.data(), headerEnd);
    const int status = statusOf(headers);
    std::size_t length = 0;
    if (status < 200) {
        throw std::runtime_error("not a final HTTP/1.1 answer: " + std::string(headers.substr(0, 100)));
    }
    // HTTP gives these two statuses no body, so they need no Content-Length.
    if (status != kNoContent && status != kNotModified) {
        const std::optional<std::size_t> declared = contentLength(headers);
        if (!declared) {
            throw std::runtime_error("an answer without Content-Length, which this client cannot frame");
        }
        length = *declared;
    }
    const std::size_t total = headerEnd + kHeaderEnd.size() + length;
    if (m_buffer.size() < total) {
        // May move the buffer and leave headers dangling, so status and length are taken from it
        // beforehand.
        m_buffer.resize(total);
    }
    while (have < total) {
        have = receiveSome(have);
    }
    // Only one request is outstanding at a time, so extra bytes cannot belong to another answer.
    if (have != total) {
        throw std::runtime_error("more bytes than the answer's Content-Length");
    }
    // Set only once the answer is complete, so a failed exchange leaves no partial body behind.
    m_status = status;
    m_body = std::string_view(m_buffer.data() + headerEnd + kHeaderEnd.size(), length);
}

std::string RawSocketClient::describeLastOutcome() const {
    std::string text = "status " + std::to_string(m_status);
    if (!m_failure.empty()) {
        text.append(": ").append(m_failure);
    } else if (!m_body.empty()) {
        text.append(", body: ").append(m_body.substr(0, 200));
    }
    return text;
}

} // namespace SideBySide
