#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace SideBySide {

// What a process that only writes is told to do; the benchmark starts such
// processes itself, with options that --help does not show.
struct WritesOnlyChild {
    // "library", "hand-written" or "idiomatic"; empty in any other process.
    std::string side;
    std::string baseUrl;
    std::size_t valueBytes = 0;
    unsigned warmUpMs = 0;
};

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
    WritesOnlyChild writesOnlyChild;
};

// Fills options from the command line. Returns the exit status when the
// program is done already: help was printed, or the command line is wrong.
std::optional<int> parseCommandLine(int argc, char** argv, Options& options);

// The command line of a writes-only process: this run's value and header
// choices, its slice length, and what the child is to do.
std::vector<std::string> writesOnlyChildArguments(const Options& options, const WritesOnlyChild& child);

} // namespace SideBySide
