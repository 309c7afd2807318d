/*
 * Gives tests a uniquely named scratch folder that is removed with its object, and reads and
 * writes whole files in binary mode, so that line endings stay as given.
 */
#include <TestSupport/ScratchFiles.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace TestSupport {

TempDir::TempDir(const std::string& prefix) {
    // create_directory fails on a name that exists, so a folder that another
    // process made at the same moment is never shared.
    std::random_device random;
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << prefix << '-' << std::hex << random() << random();
        std::filesystem::path candidate = parent / name.str();
        // False means that the folder already exists, so another random name is tried; other
        // failures throw.
        if (std::filesystem::create_directory(candidate)) {
            m_path = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder in " + parent.string());
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    // Flushing here brings out buffered write errors, and a failed open shows up here too.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

} // namespace TestSupport
