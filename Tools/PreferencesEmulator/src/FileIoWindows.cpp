// Atomic replacement of a file with Win32 calls: a temporary file created
// beside it, flushed with FlushFileBuffers, and moved over it with
// MoveFileExW, which replaces the target in one step and, with
// MOVEFILE_WRITE_THROUGH, returns only once the move is on disk. Paths stay
// wide throughout, so any file name works.
#include "FileIo.h"
#include "FileIoPlatform.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <windows.h>

namespace BrisvaneEmulator {
namespace {

std::runtime_error fileError(const std::string& what, const std::filesystem::path& path, DWORD error) {
    return std::runtime_error(what + " '" + displayPath(path) +
                              "': " + std::system_category().message(static_cast<int>(error)));
}

// Closes the handle on every path out of the writer.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&&) = delete;
    FileHandle& operator=(FileHandle&&) = delete;
    ~FileHandle() {
        if (valid()) {
            ::CloseHandle(m_handle);
        }
    }

    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

    // Closes now and reports whether the close succeeded.
    bool close() { return ::CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE)) != 0; }

private:
    HANDLE m_handle;
};

} // namespace

void createAndRemove(const std::filesystem::path& path) {
    FileHandle file(::CreateFileW(path.native().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file.valid()) {
        throw fileError("cannot create", path, ::GetLastError());
    }
    file.close();
    if (::DeleteFileW(path.native().c_str()) == 0) {
        throw fileError("cannot remove", path, ::GetLastError());
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path temporary = temporaryPathBeside(path);

    // CREATE_NEW: never write through a file (or link) that someone else put
    // there. No sharing: nobody else reads the file half written. The new file
    // takes the folder's inherited permissions.
    FileHandle file(::CreateFileW(temporary.native().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw fileError("cannot create", temporary, ::GetLastError());
    }
    auto fail = [&](const std::string& what) {
        const DWORD error = ::GetLastError();
        if (file.valid()) {
            file.close();
        }
        ::DeleteFileW(temporary.native().c_str());
        return fileError(what, temporary, error);
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1U << 30U));
        DWORD written = 0;
        if (::WriteFile(file.get(), data, chunk, &written, nullptr) == 0) {
            throw fail("cannot write");
        }
        data += written;
        left -= written;
    }
    if (::FlushFileBuffers(file.get()) == 0) {
        throw fail("cannot flush");
    }
    if (!file.close()) {
        throw fail("cannot close");
    }
    if (::MoveFileExW(temporary.native().c_str(), path.native().c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.native().c_str());
        throw fileError("cannot replace", path, error);
    }
}

bool othersMayAccess(const std::filesystem::path& /*path*/) {
    return false;
}

} // namespace BrisvaneEmulator
