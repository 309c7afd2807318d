#pragma once

#include <cstddef>
#include <string>

namespace Qelt::detail {

// Large bodies are written into a buffer that the thread keeps from its last
// large body, instead of one allocated and freed with each request and each
// answer: glibc gives the top of its heap back to the system once more than
// 128 KiB is free there (and maps blocks above 32 MiB on their own), so each
// large body faulted its memory in afresh. A thread keeps one buffer, the
// largest it let go of: a request body's up to 8 MiB (the default request
// limit), an answer body's up to the limit of the client that read it, which
// its body could not exceed. The JSON documents' arena keeps its blocks alike.
class BodyBuffers {
public:
    // Smaller bodies are left to the allocator, which reuses such sizes well.
    static constexpr std::size_t kFewestKeptBytes = 4096;
    static constexpr std::size_t kMostKeptRequestBytes = std::size_t{8} * 1024 * 1024;
#if defined(_WIN32)
    // mingw-w64 runs thread_local destructors after it has freed the thread's
    // (emulated) thread_local storage, so a kept buffer could not be freed
    // safely when its thread ends: on Windows no buffer is kept.
    static constexpr bool kKeepsBuffers = false;
#else
    static constexpr bool kKeepsBuffers = true;
#endif

    // An empty string with room for bytes: this thread's kept buffer when it
    // has room and the body fills half of it at least (a small body leaves it
    // for a large one, and a response kept long holds little spare room), a
    // new one otherwise.
    static std::string take(std::size_t bytes);
    // Keeps the buffer for this thread when it is larger than the one kept
    // and holds at most mostKeptBytes; frees it otherwise.
    static void keep(std::string buffer, std::size_t mostKeptBytes) noexcept;
};

} // namespace Qelt::detail
