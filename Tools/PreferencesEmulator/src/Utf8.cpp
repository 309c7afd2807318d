/*
 * Checks and repairs UTF-8 by stepping through the bytes one character at a time. Validation and
 * excerpting share one decoder, whose result of 0 stops the first and makes the second substitute
 * a single byte, so both agree on what is well-formed.
 */
#include "Utf8.h"

#include <array>
#include <cstdint>

namespace BrisvaneEmulator {

namespace {

// The length of the well-formed character starting at text[i], or 0 when
// none starts there.
std::size_t characterLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t extra = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0U) == 0xC0U) {
        extra = 1;
        codePoint = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
        extra = 2;
        codePoint = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
        extra = 3;
        codePoint = lead & 0x07U;
    } else {
        return 0;
    }
    // Must come before the loop, which reads text[i + extra]: for E2 82 at the end, 2 bytes remain
    // and extra is 2, so it is refused.
    if (text.size() - i <= extra) {
        return 0;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<std::uint8_t>(text[i + k]);
        if ((next & 0xC0U) != 0x80U) {
            return 0;
        }
        codePoint = (codePoint << 6U) | (next & 0x3FU);
    }
    // Indexed by extra: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    constexpr std::array<std::uint32_t, 4> smallestOfLength = {0, 0x80, 0x800, 0x10000};
    if (codePoint < smallestOfLength[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0; // overlong form, beyond Unicode, or a surrogate
    }
    return extra + 1;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = characterLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

TextExcerpt excerptAsUtf8(std::string_view bytes, std::size_t maxBytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    TextExcerpt excerpt;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = characterLength(bytes, i);
        // The limit counts bytes read, not written: a replacement takes three bytes, so the result
        // can be longer than maxBytes.
        if (i + (length == 0 ? 1 : length) > maxBytes) {
            break;
        }
        if (length == 0) {
            excerpt.text += replacement;
            // Only one byte is skipped, so a valid character right after is kept: E2 82 41 gives
            // two replacements and "A".
            ++i;
        } else {
            excerpt.text.append(bytes.substr(i, length));
            i += length;
        }
    }
    excerpt.truncated = i < bytes.size();
    return excerpt;
}

} // namespace BrisvaneEmulator
