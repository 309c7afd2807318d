#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace BrisvaneEmulator {

// Whether an Accept-Encoding value lets the answer be gzip: "gzip" (or "*")
// among its codings, with a weight above zero.
bool acceptsGzip(std::string_view acceptEncoding);

// The bytes in gzip's format; nothing where this build has no gzip (the
// Windows cross build), which then answers uncompressed.
std::optional<std::string> gzipped(std::string_view bytes);

} // namespace BrisvaneEmulator
