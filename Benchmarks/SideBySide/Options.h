#pragma once

#include <optional>
#include <string>
#include <vector>

namespace SideBySide {

// The command line of brisvane-side-by-side.
struct Options {
    unsigned rounds = 12;
    unsigned sliceMs = 250;
    bool quick = false;
    bool escapedValues = false;
    // Both clients leave out the User-Agent header that the SDK sends by default.
    bool withoutUserAgent = false;
    // Shell patterns on row ids; empty runs every row.
    std::vector<std::string> rows;
    bool listRows = false;
    std::string server = "nginx";
    std::string nginx = "nginx";
    std::string emulator;
    unsigned serverThreads = 8;
    // Where the JSON goes ("-": stdout); empty writes none.
    std::string json;
};

// Fills options from the command line. Returns the exit status when the
// program is done already: help was printed, or the command line is wrong.
std::optional<int> parseCommandLine(int argc, char** argv, Options& options);

} // namespace SideBySide
