// Replaces the C allocator's entry points with thin forwarders to glibc's own
// allocator that count each allocation. They must live in the executable: the
// dynamic linker then binds every shared library's malloc to them. The count is
// a plain thread_local of the executable (initial-exec TLS, no lazy set-up), so
// reading it inside malloc cannot itself allocate, and threads never contend on
// a shared counter.

#include "AllocationCounter.h"

#include <cerrno>
#include <cstddef>

// glibc exports its allocator under these names too, so forwarding needs no
// dlsym (which may itself allocate).
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): glibc's own names
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace {

thread_local std::uint64_t t_allocations = 0;

bool validPosixAlignment(std::size_t alignment) {
    return alignment % sizeof(void*) == 0 && (alignment & (alignment - 1)) == 0;
}

} // namespace

namespace SideBySide {

std::uint64_t threadAllocations() noexcept {
    return t_allocations;
}

} // namespace SideBySide

// The build hides symbols by default; these must be seen by the shared
// libraries. The names are the C library's; parameter names differ from
// glibc's reserved ones on purpose.
// NOLINTBEGIN(readability-identifier-naming,readability-inconsistent-declaration-parameter-name)
extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept {
    ++t_allocations;
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_calloc(count, size);
}

// Growing or shrinking a block is a call into the allocator like any other, so
// it counts; realloc(nullptr, n) is a plain allocation.
__attribute__((visibility("default"))) void* realloc(void* pointer, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void free(void* pointer) noexcept {
    __libc_free(pointer);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** result, std::size_t alignment,
                                                          std::size_t size) noexcept {
    if (!validPosixAlignment(alignment)) {
        return EINVAL;
    }
    ++t_allocations;
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}

} // extern "C"
// NOLINTEND(readability-identifier-naming,readability-inconsistent-declaration-parameter-name)
