#include "JSONEscape.h"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Qelt::JSONEscape {

namespace {

// How each byte is written: 0 for as it is, else the letter of a two-character
// escape (\n), or 'u' for \u00xx.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> escapes{};
    for (std::size_t c = 0; c < 0x20; ++c) {
        escapes[c] = 'u';
    }
    escapes['\b'] = 'b';
    escapes['\f'] = 'f';
    escapes['\n'] = 'n';
    escapes['\r'] = 'r';
    escapes['\t'] = 't';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    return escapes;
}();

char escapeOf(char c) {
    return kEscapes[static_cast<unsigned char>(c)];
}

// The bytes that escaping a byte adds.
std::size_t addedBytes(char c) {
    const char escape = escapeOf(c);
    if (escape == 0) {
        return 0;
    }
    return escape == 'u' ? 5 : 1;
}

constexpr std::size_t kChunkBytes = 16;

// Bit i is set when byte i of the count (at most kChunkBytes) at from is to
// be escaped.
unsigned escapeMask(const char* from, std::size_t count) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (escapeOf(from[i]) != 0) {
            mask |= 1U << i;
        }
    }
    return mask;
}

#if defined(__SSE2__)
// 0xFF in each byte of the 16 at from that is to be escaped.
__m128i escapeBytes(const char* from) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // With bit 1 flipped, the control characters (0x00 to 0x1F) and the quote
    // (0x22) are the bytes up to 0x20, and those are their own minimum with
    // 0x20, unsigned: one test for both.
    const __m128i flipped = _mm_xor_si128(chunk, _mm_set1_epi8(0x02));
    const __m128i controlOrQuote = _mm_cmpeq_epi8(_mm_min_epu8(flipped, _mm_set1_epi8(0x20)), flipped);
    const __m128i backslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
    return _mm_or_si128(controlOrQuote, backslash);
}
#endif

// The same for a whole chunk.
unsigned chunkEscapeMask(const char* from) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(escapeBytes(from)));
#else
    return escapeMask(from, kChunkBytes);
#endif
}

// Four chunks are tested at once, since most text has nothing to escape.
constexpr std::size_t kBlockChunks = 4;
constexpr std::size_t kBlockBytes = kBlockChunks * kChunkBytes;
using BlockMasks = std::array<unsigned, kBlockChunks>;

// Whether any of the kBlockBytes bytes at from is to be escaped; if so, the
// mask of each of its chunks goes into masks.
bool blockEscapeMasks(const char* from, BlockMasks& masks) {
#if defined(__SSE2__)
    const __m128i first = escapeBytes(from);
    const __m128i second = escapeBytes(from + kChunkBytes);
    const __m128i third = escapeBytes(from + 2 * kChunkBytes);
    const __m128i fourth = escapeBytes(from + 3 * kChunkBytes);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(first, second), _mm_or_si128(third, fourth))) == 0) {
        return false;
    }
    masks = {static_cast<unsigned>(_mm_movemask_epi8(first)), static_cast<unsigned>(_mm_movemask_epi8(second)),
             static_cast<unsigned>(_mm_movemask_epi8(third)), static_cast<unsigned>(_mm_movemask_epi8(fourth))};
    return true;
#else
    bool any = false;
    for (std::size_t i = 0; i < kBlockChunks; ++i) {
        masks[i] = escapeMask(from + i * kChunkBytes, kChunkBytes);
        any = any || masks[i] != 0;
    }
    return any;
#endif
}

// Calls onEscape(position) for each byte of the text to escape, first to last,
// looking at a block, then a chunk, at a time.
template <typename OnEscape> void forEachEscape(std::string_view text, OnEscape onEscape) {
    const auto visit = [&onEscape](const char* chunk, unsigned mask) {
        for (; mask != 0; mask &= mask - 1) {
            onEscape(chunk + std::countr_zero(mask));
        }
    };
    const char* from = text.data();
    const char* const end = from + text.size();
    BlockMasks masks{};
    for (; static_cast<std::size_t>(end - from) >= kBlockBytes; from += kBlockBytes) {
        if (blockEscapeMasks(from, masks)) {
            for (std::size_t i = 0; i < kBlockChunks; ++i) {
                visit(from + i * kChunkBytes, masks[i]);
            }
        }
    }
    for (; static_cast<std::size_t>(end - from) >= kChunkBytes; from += kChunkBytes) {
        visit(from, chunkEscapeMask(from));
    }
    visit(from, escapeMask(from, static_cast<std::size_t>(end - from)));
}

void appendEscape(std::string& out, char c) {
    const char escape = escapeOf(c);
    if (escape != 'u') {
        const std::array<char, 2> shortForm = {'\\', escape};
        out.append(shortForm.data(), shortForm.size());
        return;
    }
    static constexpr std::string_view kHexDigits = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    const std::array<char, 6> longForm = {'\\', 'u', '0', '0', kHexDigits[byte >> 4U], kHexDigits[byte & 0xfU]};
    out.append(longForm.data(), longForm.size());
}

} // namespace

std::size_t quotedSize(std::string_view text) {
    std::size_t size = text.size() + 2;
    forEachEscape(text, [&size](const char* at) { size += addedBytes(*at); });
    return size;
}

void appendQuoted(std::string& out, std::string_view text) {
    // A long text is scanned and copied a slice at a time, so that each
    // slice is copied while the scan has left it in the cache.
    constexpr std::size_t kSliceBytes = std::size_t{16} * 1024;
    out += '"';
    for (std::size_t start = 0; start < text.size(); start += kSliceBytes) {
        const std::string_view slice = text.substr(start, kSliceBytes);
        // The bytes from here up to the next escape go out as they are, in one piece.
        const char* unwritten = slice.data();
        forEachEscape(slice, [&out, &unwritten](const char* at) {
            if (at != unwritten) {
                out.append(unwritten, static_cast<std::size_t>(at - unwritten));
            }
            appendEscape(out, *at);
            unwritten = at + 1;
        });
        out.append(unwritten, static_cast<std::size_t>(slice.data() + slice.size() - unwritten));
    }
    out += '"';
}

} // namespace Qelt::JSONEscape
