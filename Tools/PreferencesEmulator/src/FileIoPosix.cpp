// Atomic replacement of a file with POSIX calls: a temporary file created
// beside it, fsync'd, renamed over it, and the folder fsync'd.
#include "FileIo.h"
#include "FileIoPlatform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace BrisvaneEmulator {
namespace {

std::runtime_error fileError(const std::string& what, const std::filesystem::path& path, int error) {
    return std::runtime_error(what + " '" + displayPath(path) + "': " + std::generic_category().message(error));
}

// Closes the descriptor on every path out of the writer.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    int get() const { return m_fd; }

    // Closes now and reports whether the close succeeded (a failed close can
    // mean the data never reached the disk).
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

} // namespace

void createAndRemove(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throw fileError("cannot create", path, errno);
    }
    fd.close();
    if (::unlink(path.c_str()) != 0) {
        throw fileError("cannot remove", path, errno);
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path temporary = temporaryPathBeside(path);

    // O_EXCL: never write through a file (or link) that someone else put there.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throw fileError("cannot create", temporary, errno);
    }
    auto fail = [&](const std::string& what) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fileError(what, temporary, error);
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fail("cannot write");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0) {
        throw fail("cannot flush");
    }
    if (!fd.close()) {
        throw fail("cannot close");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw fileError("cannot replace", path, error);
    }

    // Make the rename itself durable. Failing here loses nothing already
    // written, so it is not an error.
    const std::filesystem::path folder = temporary.parent_path();
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

bool othersMayAccess(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    return (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
}

} // namespace BrisvaneEmulator
