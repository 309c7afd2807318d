#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace BrisvaneEmulator {

// Whether the text is well-formed UTF-8: no overlong forms, surrogates or
// code points beyond Unicode.
bool isValidUtf8(std::string_view text);

// At most the first maxBytes bytes of the text, cut before a character that
// would not fit whole, with every byte that is not part of well-formed UTF-8
// replaced by U+FFFD; so that any bytes can be shown as text.
struct TextExcerpt {
    std::string text;
    bool truncated = false;
};
TextExcerpt excerptAsUtf8(std::string_view bytes, std::size_t maxBytes);

} // namespace BrisvaneEmulator
