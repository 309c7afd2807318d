#pragma once

#include "Invocation.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace BrisvanePrefsCli {

// The tool's options and subcommands, read into one Invocation.
class CommandLine {
public:
    CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    CommandLine(CommandLine&&) = delete;
    CommandLine& operator=(CommandLine&&) = delete;
    ~CommandLine() = default;

    // Parses the arguments (and the BRISVANE_PREFS_* environment) and checks
    // what the parser leaves to the tool. Returns the exit status when the
    // command line ends the run: 0 after --help or --version, printed on out,
    // or the usage status after a refused command line, reported on err.
    // None when invocation() holds an operation to perform.
    std::optional<int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

    const Invocation& invocation() const { return m_invocation; }

private:
    void describeTool();
    void addOptions();
    void addSubcommands();
    // Throws BrisvaneTools::UsageError for what the parser let through.
    void completeInvocation();
    Command chosenCommand() const;

    CLI::App m_app;
    Invocation m_invocation;
    std::string m_tokenFile;
    std::string m_timeoutText;
    std::string m_refusedToken;
    CLI::Option* m_tokenFileOption = nullptr;
    CLI::Option* m_timeoutOption = nullptr;
    CLI::Option* m_tokenOption = nullptr;
    std::vector<std::pair<const CLI::App*, Command>> m_subcommands;
};

} // namespace BrisvanePrefsCli
