#pragma once

#include <string>
#include <string_view>

namespace TestSupport {

// The bytes in gzip's format (RFC 1952), as a server sends a body with
// "Content-Encoding: gzip". Only where TESTSUPPORT_HAS_GZIP is defined.
std::string gzip(std::string_view bytes);

} // namespace TestSupport
