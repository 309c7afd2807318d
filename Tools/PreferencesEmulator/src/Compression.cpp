/*
 * Decides from an Accept-Encoding value whether gzip may be used, and compresses a body in memory.
 * The two steps are independent: acceptsGzip only reads the header text, and gzipped can return
 * nothing even after a yes, so a caller needs an uncompressed answer ready.
 */
#include "Compression.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#if BRISVANE_EMULATOR_HAS_GZIP
#include <zlib.h>
#endif

namespace BrisvaneEmulator {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Lengths must match too, so "gzipx" is not "gzip". The casts matter because std::tolower is
    // undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// "q=0", "q=0.0", "q=0.000" weigh nothing; anything else something.
bool weighsNothing(std::string_view parameters) {
    for (std::size_t at = 0; at < parameters.size();) {
        const std::size_t end = std::min(parameters.find(';', at), parameters.size());
        const std::string_view parameter = boost::algorithm::trim_copy(parameters.substr(at, end - at));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            const std::string_view weight = parameter.substr(2);
            // The first q parameter decides. For "0.5" the rest is ".5", and the 5 makes the
            // weight count; an empty weight counts as something.
            return !weight.empty() && weight.front() == '0' &&
                   std::all_of(weight.begin() + 1, weight.end(), [](char c) { return c == '.' || c == '0'; });
        }
        at = end + 1;
    }
    return false;
}

} // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    for (std::size_t at = 0; at <= acceptEncoding.size();) {
        const std::size_t end = std::min(acceptEncoding.find(',', at), acceptEncoding.size());
        const std::string_view item = acceptEncoding.substr(at, end - at);
        // Without a semicolon this is the item's size, so the parameters are empty and the coding
        // keeps its weight. In "br, gzip;q=0.5" the second item splits into "gzip" and ";q=0.5",
        // which is accepted.
        const std::size_t semicolon = std::min(item.find(';'), item.size());
        const std::string_view coding = boost::algorithm::trim_copy(item.substr(0, semicolon));
        if ((equalsIgnoringCase(coding, "gzip") || coding == "*") && !weighsNothing(item.substr(semicolon))) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

std::optional<std::string> gzipped(std::string_view bytes) {
#if BRISVANE_EMULATOR_HAS_GZIP
    z_stream stream{};
    // 15 bits of window, plus 16 for the gzip wrapper instead of zlib's.
    constexpr int gzipWindowBits = 15 + 16;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    // deflateBound gives the worst case for the settings just initialised, so one deflate call
    // with Z_FINISH has room for the whole output.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    // zlib's interface takes non-const input it never writes.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Comes before the result check so that zlib's state is freed on failure as well.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    return out;
#else
    (void)bytes;
    return std::nullopt;
#endif
}

} // namespace BrisvaneEmulator
