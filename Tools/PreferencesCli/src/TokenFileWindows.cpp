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
// enough to keep a folder or a device from being read.
std::string readBoundedRegularFile(const std::string& path) {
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
    std::string contents(kMaxTokenFileBytes + 1, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (file.bad()) {
        throwUnreadable(path);
    }
    contents.resize(static_cast<std::size_t>(file.gcount()));
    return contents;
}

} // namespace BrisvanePrefsCli
