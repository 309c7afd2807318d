#include "CommandLine.h"

#include "ExitStatus.h"
#include "ServiceUrl.h"
#include "Timeout.h"
#include "UsageProblems.h"

#include <BrisvaneTools/UsageErrors.h>
#include <BrisvaneUserPreferencesSDK/Version.h>

namespace BrisvanePrefsCli {

namespace {

using BrisvaneTools::UsageError;

// Outranks whatever else is wrong: the token must not stay on the command line.
UsageError tokenRefused() {
    return UsageError(std::string("--token is not accepted: a token on the command line is visible to other users; "
                                  "use ") +
                      kTokenEnv + " or --token-file");
}

void requireNonEmpty(const std::string& text, const std::string& what) {
    if (text.empty()) {
        throw UsageError(what + " must not be empty");
    }
}

} // namespace

CommandLine::CommandLine()
    : m_app("Reads and changes one user's preferences on the Brisvane preferences service.", kToolName) {
    describeTool();
    addOptions();
    addSubcommands();
}

void CommandLine::describeTool() {
    m_app.require_subcommand(1);
    m_app.set_version_flag("--version", std::string(kToolName) + " " + BRISVANE_PREFERENCES_SDK_VERSION_STRING,
                           "Print the tool's name and version and exit");
    // Options of the tool may also follow the subcommand: `get theme --json`.
    m_app.fallthrough();
    // A flag is given or not: `--json=no` would otherwise turn it off.
    m_app.option_defaults()->disable_flag_override();
    m_app.failure_message(usageErrorMessage);
    m_app.footer(std::string("Token: from the environment variable ") + kTokenEnv +
                 " or from --token-file FILE (the file wins); never on the command line.\n"
                 "Exit status: " +
                 BrisvaneTools::exitStatusSummary(kExitStatuses) + ".");
}

void CommandLine::addOptions() {
    m_app.add_option("--url", m_invocation.url, "Base URL of the service, e.g. http://127.0.0.1:8080")
        ->type_name("URL")
        ->envname("BRISVANE_PREFS_URL")
        ->required();
    m_app.add_option("--scope", m_invocation.scope, "Scope of the preferences")
        ->type_name("SCOPE")
        ->envname("BRISVANE_PREFS_SCOPE")
        ->required();
    m_app.add_option("--user", m_invocation.user, "User whose preferences are read or changed")
        ->type_name("USER")
        ->envname("BRISVANE_PREFS_USER")
        ->required();
    m_tokenFileOption = m_app
                            .add_option("--token-file", m_tokenFile,
                                        "File holding the bearer token (surrounding white space is ignored)")
                            ->type_name("FILE");
    // A check, not a transform: GCC 12 warns falsely of a null dereference
    // inside CLI11's Option::transform.
    m_timeoutOption = m_app
                          .add_option("--timeout-ms", m_timeoutText,
                                      "Total time allowed for the request, in milliseconds (1 to " +
                                          std::to_string(kMaxTimeoutMs) + ")")
                          ->type_name("MS")
                          ->check(timeoutCheck("--timeout-ms"));
    m_app.add_flag("--json", m_invocation.json, "Print one JSON object on stdout, for scripts");
    // Not offered, only caught: a token on the command line is visible to every
    // user of the machine, and must not be echoed back in an error either.
    m_tokenOption = m_app.add_option("--token", m_refusedToken)->group("");
}

void CommandLine::addSubcommands() {
    CLI::App& set = *m_app.add_subcommand("set", "Store VALUE as the preference KEY");
    set.add_option("KEY", m_invocation.key, "Name of the preference")->required();
    set.add_option("VALUE", m_invocation.value, "Value to store (put -- before a value that starts with -)")
        ->required();
    CLI::App& get = *m_app.add_subcommand("get", "Print the value of the preference KEY");
    get.add_option("KEY", m_invocation.key, "Name of the preference")->required();
    CLI::App& clear = *m_app.add_subcommand("clear", "Remove the preference KEY");
    clear.add_option("KEY", m_invocation.key, "Name of the preference")->required();
    const CLI::App* list =
        m_app.add_subcommand("list", "Print every setting of the user, stored values over declared defaults");
    m_subcommands = {{&set, Command::Set}, {&get, Command::Get}, {&clear, Command::Clear}, {list, Command::List}};
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // Help and version go to out with status 0; every other outcome is a
    // usage error, reported on err alone.
    const auto usageExit = [&](const CLI::Error& error) { return BrisvaneTools::usageExit(m_app, error, out, err); };
    try {
        m_app.parse(argc, argv);
    } catch (const CLI::ParseError& parseError) {
        if (m_tokenOption->count() > 0) {
            return usageExit(tokenRefused());
        }
        return usageExit(parseError);
    }
    if (m_tokenOption->count() > 0) {
        return usageExit(tokenRefused());
    }
    try {
        completeInvocation();
    } catch (const UsageError& usageError) {
        return usageExit(usageError);
    }
    return std::nullopt;
}

void CommandLine::completeInvocation() {
    if (m_tokenFileOption->count() > 0) {
        requireNonEmpty(m_tokenFile, "--token-file");
        m_invocation.tokenFile = m_tokenFile;
    }
    if (m_timeoutOption->count() > 0) {
        m_invocation.timeoutMs = timeoutIn(m_timeoutText);
    }
    m_invocation.command = chosenCommand();
    m_invocation.url = checkedBaseUrl(m_invocation.url);
    requireNonEmpty(m_invocation.scope, "--scope");
    requireNonEmpty(m_invocation.user, "--user");
    if (takesKey(m_invocation.command)) {
        requireNonEmpty(m_invocation.key, "KEY");
    }
}

// The parser demands exactly one subcommand.
Command CommandLine::chosenCommand() const {
    for (const auto& [subcommand, command] : m_subcommands) {
        if (subcommand->parsed()) {
            return command;
        }
    }
    return Command::List;
}

} // namespace BrisvanePrefsCli
