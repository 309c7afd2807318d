#include "GzipDecoder.h"

#include <algorithm>
#include <array>
#include <new>
#include <zlib.h>

namespace Qelt::detail {

struct GzipDecoder::Stream {
    z_stream z{};
};

GzipDecoder::GzipDecoder() : m_stream(std::make_unique<Stream>()) {
    // 15 bits of window, plus 16 for gzip's wrapper instead of zlib's.
    constexpr int gzipWindowBits = 15 + 16;
    if (inflateInit2(&m_stream->z, gzipWindowBits) != Z_OK) {
        throw std::bad_alloc();
    }
}

GzipDecoder::~GzipDecoder() {
    inflateEnd(&m_stream->z);
}

GzipDecoder::Step GzipDecoder::feed(std::string_view input, std::string& out, std::size_t limit) {
    if (m_ended) {
        return input.empty() ? Step::End : Step::Invalid; // nothing may follow the stream's end
    }
    z_stream& z = m_stream->z;
    // zlib's interface takes non-const input it never writes.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::array<char, std::size_t{16} * 1024> decoded{};
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(decoded.data());
        z.avail_out = static_cast<uInt>(decoded.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            return Step::Invalid;
        }
        const std::size_t produced = decoded.size() - z.avail_out;
        if (produced > limit - std::min(limit, out.size())) {
            return Step::TooLarge;
        }
        out.append(decoded.data(), produced);
        if (result == Z_STREAM_END) {
            // One member only: what follows it is no part of this body.
            if (z.avail_in != 0) {
                return Step::Invalid;
            }
            m_ended = true;
            return Step::End;
        }
        if (result == Z_BUF_ERROR && produced == 0) {
            break; // needs more input
        }
    }
    return Step::More;
}

} // namespace Qelt::detail
