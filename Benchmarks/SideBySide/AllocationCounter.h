#pragma once

#include <cstdint>

namespace SideBySide {

// Heap allocations made so far by the calling thread, through any library of
// the process (libcurl, OpenSSL, libstdc++ and the SDK included): this
// executable replaces malloc and its relatives, so every call lands here.
std::uint64_t threadAllocations() noexcept;

} // namespace SideBySide
