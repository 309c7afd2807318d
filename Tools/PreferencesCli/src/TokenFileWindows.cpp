#include "Invocation.h"
#include "TokenFilePlatform.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace BrisvanePrefsCli {

namespace {

[[noreturn]] void throwUnreadable(const std::string& path) {
    throw ToolError("cannot read the token file " + path);
}

} // namespace

// Windows has no FIFOs at file-system paths, so a check before opening is
// enough to keep a folder or a device from being read. Who may read the file
// is its ACL's matter, which is not read here.
TokenFileContents readBoundedRegularFile(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        throwUnreadable(path);
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw ToolError(notRegularFile(path));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throwUnreadable(path);
    }
    TokenFileContents contents;
    contents.bytes.assign(kMaxTokenFileBytes + 1, '\0');
    file.read(contents.bytes.data(), static_cast<std::streamsize>(contents.bytes.size()));
    if (file.bad()) {
        throwUnreadable(path);
    }
    contents.bytes.resize(static_cast<std::size_t>(file.gcount()));
    return contents;
}

} // namespace BrisvanePrefsCli
