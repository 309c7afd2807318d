#pragma once

#include <boost/json/object.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace BrisvanePrefsCli {

// The text with every byte that is not part of a well-formed UTF-8 sequence
// (a stray continuation byte, a cut-off sequence, an overlong form, an
// encoded surrogate, 0xF5 to 0xFF) replaced by U+FFFD, one for each byte.
std::string validUtf8(std::string_view text);

// The document on one line, every string and name in it made valid UTF-8.
void writeJson(std::ostream& out, const boost::json::object& document);

} // namespace BrisvanePrefsCli
