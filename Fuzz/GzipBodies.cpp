// The client's gzip decoder on hostile bodies: whatever arrives, and however
// it is split, the decoded body stays within the limit, and a body decodes
// the same in pieces as in one go.
#include "FuzzCheck.h"
#include "GzipDecoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using BrisvaneFuzz::check;
using Qelt::detail::GzipDecoder;

namespace {

constexpr std::size_t kLimit = std::size_t{64} * 1024;

struct Decoded {
    GzipDecoder::Step last = GzipDecoder::Step::More;
    std::string body;
};

// Feeds the body in pieces of the given size (the whole of it for 0), as a
// transport hands it over, until the decoder says it is done.
Decoded decode(std::string_view body, std::size_t piece) {
    GzipDecoder decoder;
    Decoded decoded;
    do {
        const std::string_view next = piece == 0 ? body : body.substr(0, piece);
        body.remove_prefix(next.size());
        decoded.last = decoder.feed(next, decoded.body, kLimit);
        check(decoded.body.size() <= kLimit, "the decoded body never passes the limit");
        check((decoded.last == GzipDecoder::Step::End) == decoder.ended(), "the decoder says it ended when it did");
    } while (decoded.last == GzipDecoder::Step::More && !body.empty());
    return decoded;
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets the size of the pieces the body arrives in.
    const std::size_t piece = 1 + data[0];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const Decoded whole = decode(body, 0);
    const Decoded pieces = decode(body, piece);
    if (whole.last == GzipDecoder::Step::End) {
        check(pieces.last == GzipDecoder::Step::End && pieces.body == whole.body,
              "a body that decodes whole decodes the same in pieces");
    }
    return 0;
}
