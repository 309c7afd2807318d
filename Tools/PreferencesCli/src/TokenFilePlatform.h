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

struct TokenFileContents {
    // Up to kMaxTokenFileBytes + 1 bytes, so that the caller tells a file
    // that is too large.
    std::string bytes;
    // Whether the file's group or other users may read or write it, as its
    // mode says (POSIX). On Windows, where access is the file's ACL, it is
    // not read, and this is false.
    bool othersMayAccess = false;
};

// Reads the token file. Throws ToolError, naming the file, for anything but a
// readable regular file; never waits for a writer.
TokenFileContents readBoundedRegularFile(const std::string& path);

} // namespace BrisvanePrefsCli
