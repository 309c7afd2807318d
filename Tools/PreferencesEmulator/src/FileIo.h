#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace BrisvaneEmulator {

// The whole file as bytes. Throws std::runtime_error naming the file when it
// cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& path);

// Whether the file's group or other users may read or write it, as its mode
// says (POSIX); false when it cannot be told. On Windows, where access is the
// file's ACL, the ACL is not read, and this is false.
bool othersMayAccess(const std::filesystem::path& path);

// Parses a whole JSON document. Throws std::runtime_error saying what is
// wrong and where (line and column), for a person to fix the file by hand.
boost::json::value parseJsonText(std::string_view text);

// Replaces the file at path with contents so that a reader, or a crash at any
// moment, sees either the old file or the new one and never a partial write:
// the bytes go to a fresh temporary file in the same folder, are flushed to
// disk, and the temporary file is then renamed over path. On POSIX the new
// file is readable by its owner only; on Windows it takes its folder's
// inherited permissions. Throws std::runtime_error on failure, after
// removing the temporary file.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// Removes the temporary files that writeFileAtomically leaves beside path
// when the process is killed mid-write: regular files named as its own
// temporaries for that file name, and nothing else. Returns how many it
// removed; one that cannot be removed is left alone.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

// Checks, before anything depends on it, that path can later be replaced by
// writeFileAtomically: its folder exists and a file can be created and removed
// there, and path, if it exists, is a regular file that can be read. Throws
// std::runtime_error saying what is wrong.
void checkReplaceable(const std::filesystem::path& path);

} // namespace BrisvaneEmulator
