// Writing text as a JSON string, the way Boost.JSON 1.81's serializer writes
// it: quote, backslash and the control characters below 0x20 escaped (\b \f
// \n \r \t where JSON has a short form, \u00xx in lowercase hex otherwise);
// everything else, '/', 0x7F and bytes that are not valid UTF-8 included, as
// it is. The bytes to escape are found 16 at a time and the runs between
// them copied whole, so a long text with few escapes costs little more than
// a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Qelt::JSONEscape {

/// The size of the text written as a JSON string, quotes included.
std::size_t quotedSize(std::string_view text);

/// Appends the text written as a JSON string, quotes included: quotedSize(text) bytes.
void appendQuoted(std::string& out, std::string_view text);

} // namespace Qelt::JSONEscape
