#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace BrisvanePrefsCli {

// The two lines on stderr for a command line the parser refused: what is
// wrong, in the tool's own words, and the pointer to --help. Given to CLI11
// as the app's failure message.
std::string usageErrorMessage(const CLI::App* app, const CLI::Error& error);

} // namespace BrisvanePrefsCli
