#pragma once

// Reading the token file takes each platform's own file calls: one source
// file per platform defines these.

#include <cstddef>
#include <string>

namespace BrisvanePrefsCli {

// A token is short; a cap keeps a wrong path (a log, a device) from being
// read whole and sent as a header.
inline constexpr std::size_t kMaxTokenFileBytes = std::size_t{64} * 1024;

inline std::string notRegularFile(const std::string& path) {
    return "the token file " + path + " is not a regular file";
}

// Up to kMaxTokenFileBytes + 1 bytes of the file, so that the caller tells
// one that is too large. Throws ToolError, naming the file, for anything but
// a readable regular file; never waits for a writer.
std::string readBoundedRegularFile(const std::string& path);

} // namespace BrisvanePrefsCli
