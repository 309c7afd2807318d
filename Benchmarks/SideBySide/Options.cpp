/*
 * Turns the command line into an Options value and, the other way round, builds the arguments for
 * the benchmark's own writes-only processes. Defaults are in options before the parser is set up,
 * so help can show them and a given option overrides them. The two functions must stay in step,
 * because the flags one writes are the flags the other declares.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <thread>

namespace SideBySide {

// An empty result means that the program should go on. The default for serverThreads is the core
// count held within 1 to 8: 4 cores give 4, 64 give 8, and the 0 that stands for an unknown count
// gives 1.
std::optional<int> parseCommandLine(int argc, char** argv, Options& options) {
#ifdef BRISVANE_EMULATOR_PATH
    options.emulator = BRISVANE_EMULATOR_PATH;
#endif
    // As many server workers as client threads would fight for fewer cores.
    options.serverThreads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);

    CLI::App app("Measures the Brisvane user preferences SDK against a hand-written libcurl and Boost.JSON client, "
                 "side by side against a server on 127.0.0.1.");
    auto* rounds = app.add_option("--rounds", options.rounds, "Slices per side and row")
                       ->check(CLI::Range(1U, 1000U))
                       ->capture_default_str();
    auto* slice = app.add_option("--slice-ms", options.sliceMs, "Length of one slice in milliseconds")
                      ->check(CLI::Range(1U, 60'000U))
                      ->capture_default_str();
    // Combining this with --rounds or --slice-ms is a parse error, so the fixed values set after
    // parsing never override a number the user gave.
    app.add_flag("--quick", options.quick, "Smoke run: 2 rounds of 20 ms slices")->excludes(rounds)->excludes(slice);
    app.add_flag("--escaped-values", options.escapedValues,
                 "Written values hold a few characters that JSON escapes (quotes, backslashes, line breaks)");
    app.add_flag("--without-user-agent", options.withoutUserAgent,
                 "Neither client sends a User-Agent header (both send the SDK's default one otherwise)");
    app.add_option("--rows", options.rows, "Rows to run, as shell patterns on their ids, e.g. 'get-*' list");
    app.add_flag("--list-rows", options.listRows, "Print the rows' ids and exit");
    app.add_option("--server", options.server, "Server both clients talk to")
        ->check(CLI::IsMember({"nginx", "emulator"}))
        ->capture_default_str();
    app.add_option("--nginx", options.nginx, "nginx program, looked up in PATH and /usr/sbin")->capture_default_str();
    app.add_option("--emulator", options.emulator, "brisvane-prefs-emulator program")->capture_default_str();
    app.add_option("--server-threads", options.serverThreads, "nginx worker processes or emulator threads")
        ->check(CLI::Range(1U, 256U))
        ->capture_default_str();
    app.add_option("--json", options.json, "Also write the results as JSON to this file ('-': stdout)");
    // The writes-only row's processes; not for people.
    app.add_option("--writes-only-child", options.writesOnlyChild.side)
        ->check(CLI::IsMember({"library", "hand-written", "idiomatic"}))
        ->group("");
    // An empty group name hides an option from the help text; it is parsed all the same.
    app.add_option("--child-base-url", options.writesOnlyChild.baseUrl)->group("");
    app.add_option("--child-value-bytes", options.writesOnlyChild.valueBytes)->group("");
    app.add_option("--child-warm-up-ms", options.writesOnlyChild.warmUpMs)->group("");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help exits 0; any wrong command line gets the usual usage status.
        constexpr int kExitUsage = 64;
        // A request for help also arrives as an exception, with the success code. exit() prints
        // the help or the error message, and the library's various error codes are folded into
        // one.
        return app.exit(error) == static_cast<int>(CLI::ExitCodes::Success) ? 0 : kExitUsage;
    }
    // Each side of a row then runs for 2 x 20 = 40 ms instead of the default 12 x 250 = 3000 ms.
    if (options.quick) {
        options.rounds = 2;
        options.sliceMs = 20;
    }
    return std::nullopt;
}

// The program's own name is not included. --quick is not passed on: its effect is already in
// sliceMs, so the child gets "--slice-ms 20", and both options together would be rejected.
std::vector<std::string> writesOnlyChildArguments(const Options& options, const WritesOnlyChild& child) {
    std::vector<std::string> args = {"--writes-only-child", child.side,
                                     "--child-base-url",    child.baseUrl,
                                     "--child-value-bytes", std::to_string(child.valueBytes),
                                     "--child-warm-up-ms",  std::to_string(child.warmUpMs),
                                     "--slice-ms",          std::to_string(options.sliceMs)};
    if (options.escapedValues) {
        args.emplace_back("--escaped-values");
    }
    if (options.withoutUserAgent) {
        args.emplace_back("--without-user-agent");
    }
    return args;
}

} // namespace SideBySide
