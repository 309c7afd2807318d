#include "Invocation.h"
#include "TokenFilePlatform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace BrisvanePrefsCli {

namespace {

// Closes the descriptor on every way out of the reader.
class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&&) = delete;
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

[[noreturn]] void throwReadFailure(const std::string& path, int error) {
    throw ToolError("cannot read the token file " + path + ": " + std::generic_category().message(error));
}

// Reads until the end of the file or until contents is full; returns how
// many bytes were read.
std::size_t readUpTo(const OpenFile& file, std::string& contents, const std::string& path) {
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::read(file.get(), contents.data() + filled, contents.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throwReadFailure(path, errno);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

} // namespace

// Opened without waiting, then checked on the open descriptor itself: a
// FIFO or a device would otherwise block the tool for as long as nobody
// writes to it, and a check by name before opening could be raced.
TokenFileContents readBoundedRegularFile(const std::string& path) {
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        throwReadFailure(path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throwReadFailure(path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw ToolError(notRegularFile(path));
    }
    // One byte past the cap tells a file that is too large, also one that
    // grows while it is read.
    TokenFileContents contents;
    contents.bytes.assign(kMaxTokenFileBytes + 1, '\0');
    contents.bytes.resize(readUpTo(file, contents.bytes, path));
    contents.othersMayAccess = (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
    return contents;
}

} // namespace BrisvanePrefsCli
