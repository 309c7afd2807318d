// brisvane-prefs-emulator: a local stand-in for the preferences web service,
// for developing and testing applications without the real one.
#include "FaultInjector.h"
#include "FileIo.h"
#include "HttpServer.h"
#include "Inspector.h"
#include "Logger.h"
#include "PreferenceStore.h"
#include "RequestJournal.h"
#include "Router.h"
#include "SettingsCatalog.h"

#include <BrisvaneUserPreferencesSDK/Version.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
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
#include <thread>
#include <utility>
#include <vector>

namespace {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using namespace BrisvaneEmulator;

constexpr const char* programName = "brisvane-prefs-emulator";
constexpr const char* tokenVariable = "BRISVANE_EMULATOR_TOKEN";
constexpr int exitStartupError = 1;
constexpr int exitUsage = 2;
// An hour: room enough to step through a client in a debugger.
constexpr std::uint64_t maxTimeoutMs = 3'600'000;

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
    unsigned faultRetryAfter = 0;
    std::string latency = "0";
    std::string faultSeed;
};

// Every option, bound to where its value goes.
void describeOptions(CLI::App& app, CommandLine& line) {
    Options& options = line.options;
    app.set_help_flag("--help", "show this help and exit");
    app.set_version_flag("--version", std::string(programName) + " " + BRISVANE_PREFERENCES_SDK_VERSION_STRING,
                         "show the program's name and version and exit");
    app.add_option("--host", options.host, "address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "port to listen on; 0 picks a free one")->capture_default_str();
    app.add_option("--settings", line.settings, "JSON file of declared settings and their defaults");
    app.add_option("--state", line.state,
                   "JSON file the preferences are loaded from at start and saved to on a clean stop");
    app.add_option("--token-file", line.tokenFile,
                   "file holding the access token that every request must present as a Bearer token "
                   "(the environment variable BRISVANE_EMULATOR_TOKEN works too)");
    app.add_option("--log-level", line.logLevel, "off, error, info or debug")->capture_default_str();
    app.add_option("--max-body-bytes", options.maxBodyBytes, "largest request body accepted")->capture_default_str();
    app.add_option("--threads", options.threads, "number of threads serving requests")->capture_default_str();
    app.add_option("--max-connections", options.maxConnections,
                   "most connections open at once; at the limit a new one takes the place of the one idle "
                   "longest, or is closed at once when every one is mid-request (the default derives from "
                   "the limit on open files)")
        ->capture_default_str();
    app.add_option("--header-timeout-ms", options.headerTimeoutMs,
                   "milliseconds a request's header may take: from the accept, or on a kept-alive connection "
                   "from the request's first byte")
        ->capture_default_str();
    app.add_option("--idle-timeout-ms", options.idleTimeoutMs,
                   "milliseconds a kept-alive connection may wait for its next request")
        ->capture_default_str();
    app.add_option("--transfer-timeout-ms", options.transferTimeoutMs,
                   "milliseconds a request's body may take to arrive, and an answer to be taken")
        ->capture_default_str();
    app.add_option("--port-file", line.portFile,
                   "once listening, write the URL to this file (atomically), for scripts to wait for");
    app.add_flag("!--no-inspector", options.inspector,
                 "do not serve the inspector page (/_inspector/) nor record requests for it");
    app.add_option("--inspector-history", options.inspectorHistory,
                   "how many of the most recent requests the inspector keeps (1 to " +
                       std::to_string(RequestJournal::maxCapacity) + ")")
        ->capture_default_str();

    // Fault injection, for testing how an application copes with a failing service.
    app.add_option("--fault-rate", options.faults.failureRate,
                   "share of service requests (0 to 1) answered with an injected failure")
        ->capture_default_str();
    app.add_option("--fault-status", options.faults.status, "status of injected failures (400 to 599)")
        ->capture_default_str();
    app.add_option("--fault-retry-after", line.faultRetryAfter,
                   "seconds for a Retry-After header on injected failures (none by default)");
    app.add_option("--drop-rate", options.faults.dropRate,
                   "share of service requests (0 to 1) whose connection is closed without an answer")
        ->capture_default_str();
    app.add_option("--latency", line.latency,
                   "delay added before each service answer: MS, or MIN-MAX for a uniformly random one")
        ->capture_default_str();
    app.add_option("--fault-seed", line.faultSeed,
                   "seed of the fault injection's random source, to repeat a run (random by default)");
}

// The fault options into settings, checked as the other options are.
void checkFaultOptions(const CLI::App& app, const CommandLine& line, Options& options) {
    FaultSettings& faults = options.faults;
    if (!(faults.failureRate >= 0 && faults.failureRate <= 1)) {
        throw CLI::ValidationError("--fault-rate must be between 0 and 1");
    }
    if (!(faults.dropRate >= 0 && faults.dropRate <= 1)) {
        throw CLI::ValidationError("--drop-rate must be between 0 and 1");
    }
    if (faults.status < 400 || faults.status > 599) {
        throw CLI::ValidationError("--fault-status must be between 400 and 599");
    }
    if (app.count("--fault-retry-after") != 0) {
        if (line.faultRetryAfter > maxRetryAfterSeconds) {
            throw CLI::ValidationError("--fault-retry-after must be between 0 and " +
                                       std::to_string(maxRetryAfterSeconds));
        }
        faults.retryAfterSeconds = line.faultRetryAfter;
    }
    try {
        faults.latency = parseLatency(line.latency, "--latency");
        if (app.count("--fault-seed") != 0) {
            // Read here rather than by the parser, which would take -1 as the largest seed.
            options.faultSeed =
                parseWholeNumber(line.faultSeed, 0, std::numeric_limits<std::uint64_t>::max(), "--fault-seed");
        }
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
    try {
        checkFaultSettings(faults); // what is left: the two rates together
    } catch (const std::invalid_argument&) {
        throw CLI::ValidationError("--fault-rate and --drop-rate together must not exceed 1");
    }
}

// The options as the service takes them, once each has been checked. Throws
// a CLI::Error for a value out of range, so that it is reported as a usage
// error like the ones the parser finds.
Options checkedOptions(const CLI::App& app, CommandLine line) {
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
    const auto level = parseLogLevel(line.logLevel);
    if (!level) {
        throw CLI::ValidationError("--log-level must be off, error, info or debug");
    }
    options.logLevel = *level;
    if (options.port > 65535) {
        throw CLI::ValidationError("--port must be between 0 and 65535");
    }
    if (options.threads < 1 || options.threads > 256) {
        throw CLI::ValidationError("--threads must be between 1 and 256");
    }
    if (options.maxBodyBytes < 1) {
        throw CLI::ValidationError("--max-body-bytes must be at least 1");
    }
    if (options.maxConnections < 1 || options.maxConnections > 1'000'000) {
        throw CLI::ValidationError("--max-connections must be between 1 and 1000000");
    }
    for (const auto& [name, milliseconds] : {std::pair{"--header-timeout-ms", options.headerTimeoutMs},
                                             std::pair{"--idle-timeout-ms", options.idleTimeoutMs},
                                             std::pair{"--transfer-timeout-ms", options.transferTimeoutMs}}) {
        if (milliseconds < 1 || milliseconds > maxTimeoutMs) {
            throw CLI::ValidationError(std::string(name) + " must be between 1 and " + std::to_string(maxTimeoutMs));
        }
    }
    if (app.count("--port-file") != 0) {
        options.portFile = line.portFile;
    }
    if (options.inspectorHistory < 1 || options.inspectorHistory > RequestJournal::maxCapacity) {
        throw CLI::ValidationError("--inspector-history must be between 1 and " +
                                   std::to_string(RequestJournal::maxCapacity));
    }
    checkFaultOptions(app, line, options);
    return options;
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

int run(const Options& options) {
    const Logger logger(options.logLevel);
    const SettingsCatalog catalog = options.settings ? SettingsCatalog::load(*options.settings) : SettingsCatalog{};
    PreferenceStore store;
    if (options.state) {
        // Refused now rather than found out at the stop, with every change lost.
        checkReplaceable(*options.state);
        if (const std::size_t removed = removeStaleTemporaries(*options.state); removed > 0) {
            logger.info("removed " + std::to_string(removed) + (removed == 1 ? " temporary file" : " temporary files") +
                        " left beside " + options.state->string() + " by an earlier run that did not finish saving");
        }
        if (store.load(*options.state)) {
            logger.debug("loaded state from " + options.state->string());
        }
    }

    asio::io_context context(static_cast<int>(options.threads));
    const tcp::endpoint wanted = resolveEndpoint(context, options.host, static_cast<unsigned short>(options.port));

    // Names besides IP literals and "localhost" that requests may be
    // addressed to; compared with names only, so an address here changes
    // nothing.
    const std::vector<std::string> ownNames{options.host};
    RouterOptions routerOptions;
    if (wanted.address().is_loopback()) {
        // Only this machine reaches a loopback address, so a request
        // addressed by another name comes from a browser that was made to
        // resolve a site's name to us.
        routerOptions.hostNames = ownNames;
    }
    routerOptions.token = findToken(options);
    routerOptions.maxBodyBytes = static_cast<std::size_t>(options.maxBodyBytes);
    // Shared, so that what changes faults while serving reaches the router's.
    const auto faults = std::make_shared<FaultInjector>(options.faultSeed.value_or(randomSeed()), options.faults);
    routerOptions.faults = faults;
    // The seed is always told, so that a run with random faults can be repeated.
    logger.info("faults by chance: " + describe(options.faults) + "; seed " + std::to_string(faults->seed()));
    // Set once the server exists, before it serves anything.
    std::function<void()> stopCleanly;
    routerOptions.onShutdown = [&stopCleanly] { stopCleanly(); };
    std::shared_ptr<RequestJournal> journal;
    if (options.inspector) {
        journal = std::make_shared<RequestJournal>(static_cast<std::size_t>(options.inspectorHistory));
        InspectorOptions inspectorOptions;
        inspectorOptions.journal = journal;
        inspectorOptions.faults = faults;
        inspectorOptions.hostNames = ownNames;
        routerOptions.inspector = std::make_shared<const Inspector>(store, catalog, std::move(inspectorOptions));
    }
    const Router router(store, catalog, std::move(routerOptions));

    HttpServerOptions serverOptions;
    serverOptions.maxBodyBytes = static_cast<std::size_t>(options.maxBodyBytes);
    serverOptions.maxConnections = static_cast<std::size_t>(options.maxConnections);
    serverOptions.headerTimeout = std::chrono::milliseconds(options.headerTimeoutMs);
    serverOptions.idleTimeout = std::chrono::milliseconds(options.idleTimeoutMs);
    serverOptions.transferTimeout = std::chrono::milliseconds(options.transferTimeoutMs);
    serverOptions.journal = journal;
    HttpServer server(context, wanted, router, logger, serverOptions);

    // Ctrl+C, a service manager's stop, the terminal closing (SIGHUP), and on
    // Windows Ctrl+Break: each is a clean stop, which saves the state.
    asio::signal_set signals(context, SIGINT, SIGTERM);
#ifndef _WIN32
    signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
    signals.add(SIGBREAK);
#endif
    const auto stopServing = [&](const char* why) {
        logger.info(why);
        server.stop();
        context.stop();
    };
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) {
            stopServing("stopping");
        }
    });
    // Asked over HTTP: the answer goes out before the stop, which comes a
    // moment later on a timer; a second request changes nothing.
    asio::steady_timer stopTimer(context);
    std::atomic<bool> stopAsked{false};
    stopCleanly = [&] {
        if (stopAsked.exchange(true)) {
            return;
        }
        stopTimer.expires_after(std::chrono::milliseconds(100));
        stopTimer.async_wait([&](const boost::system::error_code& error) {
            if (!error) {
                stopServing("stopping: asked over HTTP");
            }
        });
    };
    server.start();

    const std::string url = urlOf(server.localEndpoint());
    if (options.portFile) {
        // Before the line on stdout, so that neither appears for a start that fails here.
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
    for (unsigned i = 1; i < options.threads; ++i) {
        workers.emplace_back(serve);
    }
    serve();
    for (auto& worker : workers) {
        worker.join();
    }

    if (options.state) {
        store.save(*options.state);
        logger.debug("saved state to " + options.state->string());
    }
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A client or a reader of our output going away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    CLI::App app("A local stand-in for the Brisvane preferences web service.", programName);
    CommandLine line;
    describeOptions(app, line);
    Options options;
    try {
        app.parse(argc, argv);
        options = checkedOptions(app, std::move(line));
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_SUCCESS;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n';
        return EXIT_SUCCESS;
    } catch (const CLI::Error& e) {
        std::cerr << programName << ": " << e.what() << "\n\n" << app.help();
        return exitUsage;
    }

    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << programName << ": " << e.what() << '\n';
        return exitStartupError;
    }
}
