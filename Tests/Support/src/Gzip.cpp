#include <TestSupport/Gzip.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <zlib.h>

namespace TestSupport {

std::string gzip(std::string_view bytes) {
    z_stream stream{};
    // 15 bits of window, plus 16 for the gzip wrapper instead of zlib's.
    constexpr int gzipWindowBits = 15 + 16;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzipWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib could not start a gzip stream");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    // zlib's interface takes non-const input it never writes.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("zlib could not compress the bytes");
    }
    return out;
}

} // namespace TestSupport
