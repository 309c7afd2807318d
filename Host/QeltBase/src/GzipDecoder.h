#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Qelt::detail {

// Decodes a gzip body as it arrives, for both transports alike (not every
// WinHTTP decodes gzip, and libcurl takes a stream cut off inside for a whole
// body), stopping at the client's limit on the decoded body so that a
// compression bomb never grows past it.
class GzipDecoder {
public:
    enum class Step {
        More,     // all input decoded; the body goes on
        End,      // the gzip stream has ended
        Invalid,  // the bytes are not gzip, or not whole
        TooLarge, // the decoded body would pass the limit
    };

    GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;
    GzipDecoder(GzipDecoder&&) = delete;
    GzipDecoder& operator=(GzipDecoder&&) = delete;
    ~GzipDecoder();

    // Decodes the input onto out, which never grows past limit bytes.
    Step feed(std::string_view input, std::string& out, std::size_t limit);
    bool ended() const { return m_ended; }

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    bool m_ended = false;
};

} // namespace Qelt::detail
