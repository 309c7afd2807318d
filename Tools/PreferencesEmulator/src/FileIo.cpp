/*
 * Reads files and JSON text, and looks after the temporary files used when a file is replaced. The
 * code that names a temporary and the code that recognises a stale one share temporaryPrefix and
 * the suffix limit, so a change to the naming must keep both in agreement. checkReplaceable tries
 * out the folder with a name of the same kind.
 */
#include "FileIo.h"

#include "FileIoPlatform.h"

#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

// Temporaries are named ".NAME.tmp-" and then up to 16 lowercase hex digits.
constexpr std::size_t maxSuffixLength = 16;

// For "data/prefs.json" this gives ".prefs.json.tmp-". It stays in the platform's native
// characters, so names can be compared without conversion.
std::filesystem::path::string_type temporaryPrefix(const std::filesystem::path& path) {
    // Built by appending: GCC 12 reports a false -Wrestrict for "." + string at -O3.
    std::filesystem::path::string_type prefix = std::filesystem::path(".").native();
    prefix += path.filename().native();
    prefix += std::filesystem::path(".tmp-").native();
    return prefix;
}

bool isTemporaryName(const std::filesystem::path::string_type& name, const std::filesystem::path::string_type& prefix) {
    // At least one digit must follow the prefix: ".prefs.json.tmp-3fa9" matches, while
    // ".prefs.json.tmp-" and ".prefs.json.tmp-old" do not.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + maxSuffixLength ||
        name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](auto c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent path, which stands for the current folder.
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::string randomSuffix() {
    std::random_device device;
    std::ostringstream out;
    // Each value prints as up to 8 digits without padding, so the two together stay within
    // maxSuffixLength.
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
    // An empty file inserts nothing and sets the fail bit on contents, not on in, so it comes back
    // as an empty string.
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
        // Text that merely stops too early, such as "[1,", passes write; only finish reports it,
        // and the position is then the end of the text.
        parser.finish(error);
    }
    if (error) {
        const std::string_view before = text.substr(0, consumed);
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto lineStart = before.rfind('\n');
        // With consumed at 4 and the last line break at index 1, the column is 4 - 2 + 1 = 3.
        // Columns count bytes, so a character of several bytes counts more than once.
        const std::size_t column = consumed - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
        throw std::runtime_error(error.message() + " at line " + std::to_string(line) + ", column " +
                                 std::to_string(column));
    }
    return parser.release();
}

std::string displayPath(const std::filesystem::path& path) {
    // Goes through UTF-8 so that messages have the same encoding on every platform; the bytes are
    // copied unchanged.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::filesystem::path temporaryPathBeside(const std::filesystem::path& path) {
    std::filesystem::path::string_type name = temporaryPrefix(path);
    name += std::filesystem::path(randomSuffix()).native();
    // Staying in the target's folder lets the later rename replace the file without crossing file
    // systems.
    return folderOf(path) / name;
}

std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
    const auto prefix = temporaryPrefix(path);
    std::size_t removed = 0;
    std::error_code error;
    // A folder that cannot be listed ends the loop and gives the count so far. Failures on a
    // single entry go to ignored instead, so they do not stop the scan.
    for (std::filesystem::directory_iterator it(folderOf(path), error), end; !error && it != end; it.increment(error)) {
        // symlink_status: a link with such a name is not one of ours.
        std::error_code ignored;
        if (isTemporaryName(it->path().filename().native(), prefix) &&
            it->symlink_status(ignored).type() == std::filesystem::file_type::regular &&
            std::filesystem::remove(it->path(), ignored)) {
            ++removed;
        }
    }
    return removed;
}

void checkReplaceable(const std::filesystem::path& path) {
    const std::filesystem::path folder = folderOf(path);
    const std::string shown = "state file '" + displayPath(path) + "': ";
    std::error_code error;
    const auto folderStatus = std::filesystem::status(folder, error);
    if (!std::filesystem::exists(folderStatus)) {
        throw std::runtime_error(shown + "the folder '" + displayPath(folder) + "' does not exist");
    }
    if (!std::filesystem::is_directory(folderStatus)) {
        throw std::runtime_error(shown + "'" + displayPath(folder) + "' is not a folder");
    }
    const auto fileStatus = std::filesystem::status(path, error);
    // A file that does not exist yet passes; only an existing one must be regular and readable.
    if (std::filesystem::exists(fileStatus)) {
        if (!std::filesystem::is_regular_file(fileStatus)) {
            throw std::runtime_error(shown + "not a regular file");
        }
        if (!std::ifstream(path, std::ios::binary)) {
            throw std::runtime_error(shown + "cannot be read: " + std::generic_category().message(errno));
        }
    }
    try {
        // The trial uses a temporary name, so the file at path is not touched, and a leftover
        // would match what removeStaleTemporaries looks for.
        createAndRemove(temporaryPathBeside(path));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(shown + "its folder is not writable: " + e.what());
    }
}

} // namespace BrisvaneEmulator
