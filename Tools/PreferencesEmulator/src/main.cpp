// brisvane-prefs-emulator: a local stand-in for the preferences web service,
// for developing and testing applications without the real one.
#include "ExitStatus.h"
#include "FaultInjector.h"
#include "FileIo.h"
#include "HttpServer.h"
#include "Inspector.h"
#include "Logger.h"
#include "PreferenceStore.h"
#include "RequestJournal.h"
#include "Router.h"
#include "SettingsCatalog.h"

#include <BrisvaneTools/UsageErrors.h>
#include <BrisvaneUserPreferencesSDK/Version.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using namespace BrisvaneEmulator;

constexpr const char* programName = "brisvane-prefs-emulator";
constexpr const char* tokenVariable = "BRISVANE_EMULATOR_TOKEN";
// An hour: room enough to step through a client in a debugger.
constexpr std::uint64_t maxTimeoutMs = 3'600'000;

using BrisvaneTools::usageCheck;
using BrisvaneTools::UsageError;

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 8080;
    std::optional<std::filesystem::path> settings;
    std::optional<std::filesystem::path> state;
    std::optional<std::filesystem::path> tokenFile;
    LogLevel logLevel = LogLevel::Info;
    std::uint64_t maxBodyBytes = std::uint64_t{1024} * 1024;
    unsigned threads = 4;
    std::uint64_t maxConnections = defaultMaxConnections();
    std::uint64_t headerTimeoutMs = defaultHeaderTimeout.count();
    std::uint64_t idleTimeoutMs = defaultIdleTimeout.count();
    std::uint64_t transferTimeoutMs = defaultTransferTimeout.count();
    std::optional<std::filesystem::path> portFile;
    FaultSettings faults;
    std::optional<std::uint64_t> faultSeed;
    bool inspector = true;
    std::uint64_t inspectorHistory = RequestJournal::defaultCapacity;
};

// The command line as given. The values left in it are the defaults that
// --help shows.
struct CommandLine {
    Options options;
    std::string settings;
    std::string state;
    std::string tokenFile;
    std::string logLevel = "info";
    std::string portFile;
    bool noInspector = false;
    unsigned faultRetryAfter = 0;
    std::string latency = "0";
    std::uint64_t faultSeed = 0;
    std::string refusedToken;
};

// In decimal digits alone: CLI11 would read "010" as octal and "0x10" as
// hexadecimal, so it is handed the number rewritten.
CLI::Validator wholeNumber(const std::string& name, std::uint64_t lowest, std::uint64_t highest) {
    return usageCheck(
        [=](const std::string& text) { return std::to_string(parseWholeNumber(text, lowest, highest, name)); });
}

CLI::Validator shareOfRequests(const std::string& name) {
    return usageCheck([=](const std::string& text) {
        double share = -1;
        const char* const end = text.data() + text.size();
        const auto [at, error] = std::from_chars(text.data(), end, share);
        if (error != std::errc() || at != end || !(share >= 0 && share <= 1)) { // also refuses NaN
            throw std::invalid_argument(name + " must be a number from 0 to 1, not '" + text + "'");
        }
        return text;
    });
}

CLI::Validator latencyRange(const std::string& name) {
    return usageCheck([=](const std::string& text) { return latencyText(parseLatency(text, name)); });
}

CLI::Validator logLevelName(const std::string& name) {
    return usageCheck([=](const std::string& text) {
        if (!parseLogLevel(text)) {
            throw std::invalid_argument(name + " must be off, error, info or debug, not '" + text + "'");
        }
        return text;
    });
}

// An empty name would only fail later, at the start, as a file that cannot be read.
CLI::Validator fileName(const std::string& name) {
    return usageCheck([=](const std::string& text) {
        if (text.empty()) {
            throw std::invalid_argument(name + " must not be empty");
        }
        return text;
    });
}

// Where the service listens and what it serves from.
void describeServingOptions(CLI::App& app, CommandLine& line) {
    Options& options = line.options;
    app.add_option("--host", options.host, "address to listen on")->type_name("ADDR")->capture_default_str();
    app.add_option("--port", options.port, "port to listen on; 0 picks a free one")
        ->type_name("N")
        ->transform(wholeNumber("--port", 0, 65535))
        ->capture_default_str();
    app.add_option("--settings", line.settings, "JSON file of declared settings and their defaults")
        ->type_name("FILE")
        ->check(fileName("--settings"));
    app.add_option("--state", line.state,
                   "JSON file the preferences are loaded from at start and saved to on a clean stop")
        ->type_name("FILE")
        ->check(fileName("--state"));
    app.add_option("--token-file", line.tokenFile,
                   "file holding the access token that every request must present as a Bearer token "
                   "(the environment variable BRISVANE_EMULATOR_TOKEN works too)")
        ->type_name("FILE")
        ->check(fileName("--token-file"));
    app.add_option("--log-level", line.logLevel, "off, error, info or debug")
        ->type_name("LEVEL")
        ->check(logLevelName("--log-level"))
        ->capture_default_str();
}

// The limits on requests, connections and threads.
void describeLimitOptions(CLI::App& app, Options& options) {
    app.add_option("--max-body-bytes", options.maxBodyBytes, "largest request body accepted")
        ->type_name("N")
        ->transform(wholeNumber("--max-body-bytes", 1, std::numeric_limits<std::uint64_t>::max()))
        ->capture_default_str();
    app.add_option("--threads", options.threads, "number of threads serving requests (1 to 256)")
        ->type_name("N")
        ->transform(wholeNumber("--threads", 1, 256))
        ->capture_default_str();
    app.add_option("--max-connections", options.maxConnections,
                   "most connections open at once (1 to 1000000); at the limit a new one takes the place of the "
                   "one idle longest, else of the one slowest for over 2 s to send a body or take an answer, or is "
                   "closed at once when there is neither. Default: the limit on open files less 32, from 4 to "
                   "4096 (1024 on Windows)")
        ->type_name("N")
        // The default is this machine's, so --help, and the man page made
        // from it, say how it is chosen rather than what it is here.
        ->transform(wholeNumber("--max-connections", 1, 1'000'000));
    app.add_option("--header-timeout-ms", options.headerTimeoutMs,
                   "milliseconds a request's header may take: from the accept, or on a kept-alive connection "
                   "from the request's first byte")
        ->type_name("MS")
        ->transform(wholeNumber("--header-timeout-ms", 1, maxTimeoutMs))
        ->capture_default_str();
    app.add_option("--idle-timeout-ms", options.idleTimeoutMs,
                   "milliseconds a kept-alive connection may wait for its next request")
        ->type_name("MS")
        ->transform(wholeNumber("--idle-timeout-ms", 1, maxTimeoutMs))
        ->capture_default_str();
    app.add_option("--transfer-timeout-ms", options.transferTimeoutMs,
                   "milliseconds a request's body may take to arrive, and an answer to be taken")
        ->type_name("MS")
        ->transform(wholeNumber("--transfer-timeout-ms", 1, maxTimeoutMs))
        ->capture_default_str();
}

// What the service tells of itself: its address in a file, and the inspector.
void describeReportingOptions(CLI::App& app, CommandLine& line) {
    Options& options = line.options;
    app.add_option("--port-file", line.portFile,
                   "once listening, write the URL to this file (atomically), for scripts to wait for")
        ->type_name("FILE")
        ->check(fileName("--port-file"));
    app.add_flag("--no-inspector", line.noInspector,
                 "do not serve the inspector page (/_inspector/) nor record requests for it");
    app.add_option("--inspector-history", options.inspectorHistory,
                   "how many of the most recent requests the inspector keeps (1 to " +
                       std::to_string(RequestJournal::maxCapacity) + ")")
        ->type_name("N")
        ->transform(wholeNumber("--inspector-history", 1, RequestJournal::maxCapacity))
        ->capture_default_str();
}

// Fault injection, for testing how an application copes with a failing service.
void describeFaultOptions(CLI::App& app, CommandLine& line) {
    Options& options = line.options;
    app.add_option("--fault-rate", options.faults.failureRate,
                   "share of service requests (0 to 1) answered with an injected failure")
        ->type_name("P")
        ->check(shareOfRequests("--fault-rate"))
        ->capture_default_str();
    app.add_option("--fault-status", options.faults.status, "status of injected failures (400 to 599)")
        ->type_name("CODE")
        ->transform(wholeNumber("--fault-status", 400, 599))
        ->capture_default_str();
    app.add_option("--fault-retry-after", line.faultRetryAfter,
                   "seconds for a Retry-After header on injected failures (0 to " +
                       std::to_string(maxRetryAfterSeconds) + "; none by default)")
        ->type_name("SECONDS")
        ->transform(wholeNumber("--fault-retry-after", 0, maxRetryAfterSeconds));
    app.add_option("--drop-rate", options.faults.dropRate,
                   "share of service requests (0 to 1) whose connection is closed without an answer")
        ->type_name("P")
        ->check(shareOfRequests("--drop-rate"))
        ->capture_default_str();
    app.add_option("--latency", line.latency,
                   "delay added before each service answer: MS, or MIN-MAX for a uniformly random one")
        ->type_name("MS|MIN-MAX")
        ->transform(latencyRange("--latency"))
        ->capture_default_str();
    app.add_option("--fault-seed", line.faultSeed,
                   "seed of the fault injection's random source, to repeat a run (random by default)")
        ->type_name("N")
        ->transform(wholeNumber("--fault-seed", 0, std::numeric_limits<std::uint64_t>::max()));
}

// Every option, bound to where its value goes and checked as it is read.
void describeOptions(CLI::App& app, CommandLine& line) {
    app.set_help_flag("--help", "show this help and exit");
    app.set_version_flag("--version", std::string(programName) + " " + BRISVANE_PREFERENCES_SDK_VERSION_STRING,
                         "show the program's name and version and exit");
    app.footer("Exit status: " + BrisvaneTools::exitStatusSummary(kExitStatuses) + ".");
    // A flag is given or not: `--no-inspector=false` would otherwise turn it around.
    app.option_defaults()->disable_flag_override();
    describeServingOptions(app, line);
    describeLimitOptions(app, line.options);
    describeReportingOptions(app, line);
    describeFaultOptions(app, line);
    // Not offered, only caught: a token on the command line is visible to
    // every user of the machine.
    app.add_option("--token", line.refusedToken)->group("");
}

UsageError tokenRefused() {
    return UsageError(std::string("--token is not accepted: a token on the command line is visible to other users; "
                                  "use --token-file or ") +
                      tokenVariable);
}

// The options as the service takes them. Each value has been checked as it
// was read; what is left are the checks that take more than one option.
Options checkedOptions(const CLI::App& app, CommandLine line) {
    if (app.count("--token") != 0) {
        throw tokenRefused();
    }
    Options options = std::move(line.options);
    if (app.count("--settings") != 0) {
        options.settings = line.settings;
    }
    if (app.count("--state") != 0) {
        options.state = line.state;
    }
    if (app.count("--token-file") != 0) {
        options.tokenFile = line.tokenFile;
    }
    options.logLevel = parseLogLevel(line.logLevel).value_or(LogLevel::Info);
    if (app.count("--port-file") != 0) {
        options.portFile = line.portFile;
    }
    options.inspector = !line.noInspector;
    FaultSettings& faults = options.faults;
    if (app.count("--fault-retry-after") != 0) {
        faults.retryAfterSeconds = line.faultRetryAfter;
    }
    faults.latency = parseLatency(line.latency, "--latency");
    if (app.count("--fault-seed") != 0) {
        options.faultSeed = line.faultSeed;
    }
    try {
        checkFaultSettings(faults); // what is left: the two rates together
    } catch (const std::invalid_argument&) {
        throw UsageError("--fault-rate and --drop-rate together must not exceed 1");
    }
    return options;
}

std::string usageErrorMessage(const CLI::App* app, const CLI::Error& error) {
    return BrisvaneTools::usageErrorLines(programName, BrisvaneTools::parserProblem(*app, error));
}

// The token's file holds the token alone; a trailing line break from an
// editor or `echo` is not part of it.
std::string readToken(const std::filesystem::path& path) {
    std::string token;
    try {
        token = readWholeFile(path);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("token file: ") + e.what());
    }
    while (!token.empty() &&
           (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
        token.pop_back();
    }
    if (token.empty()) {
        throw std::runtime_error("token file '" + path.string() + "' is empty");
    }
    return token;
}

std::optional<std::string> findToken(const Options& options) {
    if (options.tokenFile) {
        return readToken(*options.tokenFile);
    }
    const char* fromEnvironment = std::getenv(tokenVariable);
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return std::string(fromEnvironment);
    }
    return std::nullopt;
}

tcp::endpoint resolveEndpoint(asio::io_context& context, const std::string& host, unsigned short port) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (!error) {
        return {address, port};
    }
    tcp::resolver resolver(context);
    const auto results = resolver.resolve(host, std::to_string(port), error);
    if (error || results.empty()) {
        throw std::runtime_error("cannot use '" + host + "' as a listening address");
    }
    return results.begin()->endpoint();
}

std::string urlOf(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(endpoint.port());
}

// The preferences the service starts with: the state file's, when one is
// named, which is refused now rather than found out at the stop, with every
// change lost.
void loadState(const Options& options, const Logger& logger, PreferenceStore& store) {
    if (!options.state) {
        return;
    }
    checkReplaceable(*options.state);
    if (const std::size_t removed = removeStaleTemporaries(*options.state); removed > 0) {
        logger.info("removed " + std::to_string(removed) + (removed == 1 ? " temporary file" : " temporary files") +
                    " left beside " + options.state->string() + " by an earlier run that did not finish saving");
    }
    if (store.load(*options.state)) {
        logger.debug("loaded state from " + options.state->string());
    }
}

// The router's settings from the options, the inspector's and the
// shutdown's left to the caller.
RouterOptions routerOptionsFor(const Options& options, const tcp::endpoint& wanted, const Logger& logger,
                               std::shared_ptr<FaultInjector> faults) {
    RouterOptions routerOptions;
    if (wanted.address().is_loopback()) {
        // Only this machine reaches a loopback address, so a request
        // addressed by another name comes from a browser that was made to
        // resolve a site's name to us. Names besides IP literals and
        // "localhost" that requests may be addressed to are compared with
        // names only, so an address here changes nothing.
        routerOptions.hostNames = std::vector<std::string>{options.host};
    }
    routerOptions.token = findToken(options);
    if (options.tokenFile && othersMayAccess(*options.tokenFile)) {
        // As ssh warns of a key others can read; used all the same, since a
        // file written with the usual umask is like that.
        logger.error("warning: the token file " + options.tokenFile->string() +
                     " can be read or written by other users; restrict it (chmod 600)");
    }
    routerOptions.maxBodyBytes = static_cast<std::size_t>(options.maxBodyBytes);
    routerOptions.faults = std::move(faults);
    return routerOptions;
}

HttpServerOptions serverOptionsFor(const Options& options, std::shared_ptr<RequestJournal> journal) {
    HttpServerOptions serverOptions;
    serverOptions.maxBodyBytes = static_cast<std::size_t>(options.maxBodyBytes);
    serverOptions.maxConnections = static_cast<std::size_t>(options.maxConnections);
    serverOptions.headerTimeout = std::chrono::milliseconds(options.headerTimeoutMs);
    serverOptions.idleTimeout = std::chrono::milliseconds(options.idleTimeoutMs);
    serverOptions.transferTimeout = std::chrono::milliseconds(options.transferTimeoutMs);
    serverOptions.journal = std::move(journal);
    return serverOptions;
}

// Ctrl+C, a service manager's stop, the terminal closing (SIGHUP), on Windows
// Ctrl+Break, and a stop asked over HTTP: each is a clean stop, after which
// the state is saved.
class StopControl {
public:
    StopControl(asio::io_context& context, HttpServer& server, const Logger& logger)
        : m_context(context), m_server(server), m_logger(logger), m_signals(context, SIGINT, SIGTERM),
          m_timer(context) {
#ifndef _WIN32
        m_signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
        m_signals.add(SIGBREAK);
#endif
        m_signals.async_wait([this](const boost::system::error_code& error, int) {
            if (!error) {
                stop("stopping");
            }
        });
    }

    // Asked over HTTP: the answer goes out before the stop, which comes a
    // moment later on a timer; a second request changes nothing.
    void stopAskedOverHttp() {
        if (m_asked.exchange(true)) {
            return;
        }
        m_timer.expires_after(std::chrono::milliseconds(100));
        m_timer.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                stop("stopping: asked over HTTP");
            }
        });
    }

private:
    void stop(const char* why) {
        m_logger.info(why);
        m_server.stop();
        m_context.stop();
    }

    asio::io_context& m_context;
    HttpServer& m_server;
    const Logger& m_logger;
    asio::signal_set m_signals;
    asio::steady_timer m_timer;
    std::atomic<bool> m_asked{false};
};

// The service's address, in the port file first, so that neither appears for
// a start that fails here, then on stdout.
void announce(const std::string& url, const Options& options, const Logger& logger) {
    if (options.portFile) {
        try {
            writeFileAtomically(*options.portFile, url + "\n");
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("cannot write the port file '" + options.portFile->string() + "': " + e.what());
        }
    }
    std::cout << "Listening on " << url << std::endl;
    if (options.inspector) {
        logger.info("inspector page: " + url + "/_inspector/");
    }
}

// Runs the context on the given number of threads, this one among them,
// until it is stopped.
void serveOnThreads(asio::io_context& context, unsigned threads, const Logger& logger) {
    auto serve = [&context, &logger] {
        // A failure escaping one handler must not stop the service.
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                logger.error(std::string("unexpected failure while serving: ") + e.what());
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back(serve);
    }
    serve();
    for (auto& worker : workers) {
        worker.join();
    }
}

int run(const Options& options) {
    const Logger logger(options.logLevel);
    const SettingsCatalog catalog = options.settings ? SettingsCatalog::load(*options.settings) : SettingsCatalog{};
    PreferenceStore store;
    loadState(options, logger, store);

    asio::io_context context(static_cast<int>(options.threads));
    const tcp::endpoint wanted = resolveEndpoint(context, options.host, static_cast<unsigned short>(options.port));
    // Shared, so that what changes faults while serving reaches the router's.
    const auto faults = std::make_shared<FaultInjector>(options.faultSeed.value_or(randomSeed()), options.faults);
    RouterOptions routerOptions = routerOptionsFor(options, wanted, logger, faults);
    // The seed is always told, so that a run with random faults can be repeated.
    logger.info("faults by chance: " + describe(options.faults) + "; seed " + std::to_string(faults->seed()));
    // Set once the server exists, before it serves anything.
    std::function<void()> stopAskedOverHttp;
    routerOptions.onShutdown = [&stopAskedOverHttp] { stopAskedOverHttp(); };
    std::shared_ptr<RequestJournal> journal;
    if (options.inspector) {
        journal = std::make_shared<RequestJournal>(static_cast<std::size_t>(options.inspectorHistory));
        InspectorOptions inspectorOptions;
        inspectorOptions.journal = journal;
        inspectorOptions.faults = faults;
        inspectorOptions.hostNames = {options.host};
        routerOptions.inspector = std::make_shared<const Inspector>(store, catalog, std::move(inspectorOptions));
    }
    const Router router(store, catalog, std::move(routerOptions));
    HttpServer server(context, wanted, router, logger, serverOptionsFor(options, journal));
    StopControl stopControl(context, server, logger);
    stopAskedOverHttp = [&stopControl] { stopControl.stopAskedOverHttp(); };
    server.start();

    announce(urlOf(server.localEndpoint()), options, logger);
    serveOnThreads(context, options.threads, logger);

    if (options.state) {
        store.save(*options.state);
        logger.debug("saved state to " + options.state->string());
    }
    return kExitStopped;
}

} // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A client or a reader of our output going away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    CLI::App app("A local stand-in for the Brisvane preferences web service.", programName);
    app.failure_message(usageErrorMessage);
    CommandLine line;
    describeOptions(app, line);
    Options options;
    try {
        app.parse(argc, argv);
        options = checkedOptions(app, std::move(line));
    } catch (const CLI::ParseError& e) {
        // Outranks whatever else is wrong: the token must not stay on the command line.
        if (app.count("--token") != 0) {
            return BrisvaneTools::usageExit(app, tokenRefused());
        }
        return BrisvaneTools::usageExit(app, e);
    }

    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << programName << ": " << e.what() << '\n';
        return kExitStartupError;
    }
}
