#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// A fresh folder under the system's temporary folder, named after prefix and
// removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "brisvane");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Replaces the file's contents; throws when it cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& contents);
// The file's contents; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace TestSupport
