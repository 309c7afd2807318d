#include "FileIo.h"

#include "FileIoPlatform.h"

#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace BrisvaneEmulator {
namespace {

std::runtime_error fileError(const std::string& what, const std::filesystem::path& path, int error) {
    return std::runtime_error(what + " '" + displayPath(path) + "': " + std::generic_category().message(error));
}

std::string randomSuffix() {
    std::random_device device;
    std::ostringstream out;
    out << std::hex << device() << device();
    return out.str();
}

} // namespace

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fileError("cannot open", path, errno);
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        throw fileError("cannot read", path, errno);
    }
    return contents.str();
}

boost::json::value parseJsonText(std::string_view text) {
    boost::json::stream_parser parser;
    boost::system::error_code error;
    const std::size_t consumed = parser.write(text.data(), text.size(), error);
    if (!error) {
        parser.finish(error);
    }
    if (error) {
        const std::string_view before = text.substr(0, consumed);
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto lineStart = before.rfind('\n');
        const std::size_t column = consumed - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
        throw std::runtime_error(error.message() + " at line " + std::to_string(line) + ", column " +
                                 std::to_string(column));
    }
    return parser.release();
}

std::string displayPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::filesystem::path temporaryPathBeside(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // Built by appending: GCC 12 reports a false -Wrestrict for "." + string at -O3.
    std::filesystem::path::string_type name = std::filesystem::path(".").native();
    name += path.filename().native();
    name += std::filesystem::path(".tmp-" + randomSuffix()).native();
    return folder / name;
}

} // namespace BrisvaneEmulator
