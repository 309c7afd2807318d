#pragma once

// What the platform's half of the state file writing (FileIoPosix.cpp or
// FileIoWindows.cpp) shares with the rest of FileIo.cpp.

#include <filesystem>
#include <string>

namespace BrisvaneEmulator {

// A fresh name in path's folder for the bytes that will replace path: in the
// same folder, so that the final rename never crosses file systems.
std::filesystem::path temporaryPathBeside(const std::filesystem::path& path);

// Creates the file exclusively (failing when anything exists at path), then
// removes it. Throws std::runtime_error naming the file on failure.
void createAndRemove(const std::filesystem::path& path);

// The path as UTF-8 for messages; never throws for a name that the narrow
// code page cannot show.
std::string displayPath(const std::filesystem::path& path);

} // namespace BrisvaneEmulator
