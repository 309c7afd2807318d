// brisvane-side-by-side: the SDK against a client written by hand with libcurl
// and Boost.JSON, doing the same work against the same loopback server, in
// alternating time slices. See README.md beside this file.

#include "AllocationCounter.h"
#include "Emulator.h"
#include "HandWrittenClient.h"
#include "Nginx.h"
#include "Options.h"
#include "Report.h"
#include "WorkerPool.h"
#include "Workload.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClient.h>

#include <boost/json/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fnmatch.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Library = Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using SideBySide::HandWrittenClient;
using SideBySide::WorkerPool;

constexpr const char* kScope = "side-by-side";
constexpr const char* kUser = "alice";
constexpr const char* kReadKey = "theme";
constexpr const char* kWriteKey = "draft";

// The listing: 100,000 values and 10,000 defaults, 5,000 of them for settings
// that also have a value, so 105,000 settings (about 6.5 MB of JSON).
constexpr std::size_t kListingValues = 100'000;
constexpr std::size_t kListingDefaults = 10'000;
constexpr std::size_t kListingOverlap = 5'000;

constexpr int kExitWrongOutcome = 1;
constexpr int kExitSetupFailed = 2;
constexpr int kExitInterrupted = 130;

// Set by SIGINT, SIGTERM and SIGHUP; the run then stops between slices, so the
// server is stopped by its destructor instead of being left behind.
std::atomic<bool> g_interrupted{false};

extern "C" void onStopSignal(int /*signal*/) {
    g_interrupted.store(true);
}

// An operation gave an answer other than the one the server gives.
class WrongOutcome : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

void checkInterrupted() {
    if (g_interrupted.load()) {
        throw Interrupted();
    }
}

enum class Operation { Get, Set, List, Clear };

struct Row {
    std::string id;
    std::string work;
    Operation operation = Operation::Get;
    unsigned threads = 1;
    std::size_t valueBytes = 0;
    // Operations on one thread over which allocations are counted.
    int allocationOperations = 0;
};

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (const unsigned threads : {1U, 2U, 4U, 8U, 16U}) {
        rows.push_back({"get-" + std::to_string(threads),
                        "`getPreference`, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                        Operation::Get, threads, 0, 1000});
    }
    rows.push_back({"set-64k", "`setPreference`, 64 KiB value", Operation::Set, 1, std::size_t{64} * 1024, 200});
    rows.push_back({"set-1m", "`setPreference`, 1 MiB value", Operation::Set, 1, std::size_t{1024} * 1024, 20});
    rows.push_back({"list", "`getAllSettings`, 105,000 settings", Operation::List, 1, 0, 4});
    rows.push_back({"clear", "`clearPreference`", Operation::Clear, 1, 0, 1000});
    return rows;
}

// What the operations of a row work with; the same for both clients.
struct Workload {
    std::string expectedValue;
    std::string value;
    std::size_t expectedSettings = 0;
};

std::string describe(const Qelt::BrisvaneUserPreferencesSDK::Error& error) {
    return "error code " + std::to_string(static_cast<int>(error.code)) + " " + error.message;
}

// One operation of a side, checked: a wrong outcome throws, so that neither
// side can skip work unnoticed.
WorkerPool::Task libraryTask(Operation operation, const Library& library, const Workload& workload) {
    switch (operation) {
    case Operation::Get:
        return [&library, &workload](HandWrittenClient& /*unused*/) {
            const auto [value, error] = library.getPreference(kReadKey);
            if (!error.isOk() || value != workload.expectedValue) {
                throw WrongOutcome("library getPreference: " + describe(error) + ", value \"" + value + "\"");
            }
        };
    case Operation::Set:
        return [&library, &workload](HandWrittenClient& /*unused*/) {
            const auto error = library.setPreference(kWriteKey, workload.value);
            if (!error.isOk()) {
                throw WrongOutcome("library setPreference: " + describe(error));
            }
        };
    case Operation::List:
        return [&library, &workload](HandWrittenClient& /*unused*/) {
            const auto [settings, error] = library.getAllSettings();
            if (!error.isOk() || settings.size() != workload.expectedSettings) {
                throw WrongOutcome("library getAllSettings: " + describe(error) + ", " +
                                   std::to_string(settings.size()) + " settings");
            }
        };
    case Operation::Clear:
        return [&library](HandWrittenClient& /*unused*/) {
            const auto error = library.clearPreference(kWriteKey);
            if (!error.isOk()) {
                throw WrongOutcome("library clearPreference: " + describe(error));
            }
        };
    }
    throw std::logic_error("unknown operation");
}

WorkerPool::Task handWrittenTask(Operation operation, const Workload& workload) {
    switch (operation) {
    case Operation::Get:
        return [&workload](HandWrittenClient& client) {
            const std::optional<std::string> value = client.getPreference(kReadKey);
            if (!value || *value != workload.expectedValue) {
                throw WrongOutcome("hand-written getPreference: " + client.describeLastOutcome());
            }
        };
    case Operation::Set:
        return [&workload](HandWrittenClient& client) {
            if (!client.setPreference(kWriteKey, workload.value)) {
                throw WrongOutcome("hand-written setPreference: " + client.describeLastOutcome());
            }
        };
    case Operation::List:
        return [&workload](HandWrittenClient& client) {
            const std::optional<HandWrittenClient::Settings> settings = client.getAllSettings();
            if (!settings || settings->size() != workload.expectedSettings) {
                throw WrongOutcome("hand-written getAllSettings: " + client.describeLastOutcome() + ", " +
                                   std::to_string(settings ? settings->size() : 0) + " settings");
            }
        };
    case Operation::Clear:
        return [](HandWrittenClient& client) {
            if (!client.clearPreference(kWriteKey)) {
                throw WrongOutcome("hand-written clearPreference: " + client.describeLastOutcome());
            }
        };
    }
    throw std::logic_error("unknown operation");
}

// Allocations per operation on the calling thread, after a warm-up that lets
// connections open and buffers grow.
double allocationsPerOperation(const WorkerPool::Task& task, HandWrittenClient& client, int operations) {
    for (int i = 0; i < std::max(2, operations / 10); ++i) {
        task(client);
    }
    const std::uint64_t before = SideBySide::threadAllocations();
    for (int i = 0; i < operations; ++i) {
        task(client);
    }
    const std::uint64_t after = SideBySide::threadAllocations();
    return static_cast<double>(after - before) / operations;
}

bool servedBy(const Row& row, const std::string& server) {
    // The emulator keeps what it is sent; only reads and writes are compared
    // against it.
    return server == "nginx" || row.operation == Operation::Get || row.operation == Operation::Set;
}

std::vector<Row> selectedRows(const SideBySide::Options& options) {
    std::vector<Row> selected;
    for (const Row& row : allRows()) {
        const bool wanted = options.rows.empty() ||
                            std::any_of(options.rows.begin(), options.rows.end(), [&row](const std::string& pattern) {
                                return ::fnmatch(pattern.c_str(), row.id.c_str(), 0) == 0;
                            });
        if (wanted && servedBy(row, options.server)) {
            selected.push_back(row);
        }
    }
    return selected;
}

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 2 <= line.size()) {
                return line.substr(colon + 2);
            }
        }
    }
    return "unknown CPU";
}

// Before anything is measured: both clients see the same answers, and the
// hand-written client sends a body that holds the value exactly.
void checkClientsAgree(const Library& library, HandWrittenClient& client, const Workload& workload, bool listing,
                       bool storing) {
    const std::string value = SideBySide::makeValueText(4096, true);
    if (!client.setPreference(kWriteKey, value)) {
        throw WrongOutcome("hand-written setPreference: " + client.describeLastOutcome());
    }
    const boost::json::value sent = boost::json::parse(client.lastWriteBody());
    if (sent.as_object().at("value").as_string() != value) {
        throw WrongOutcome("the hand-written client's body does not hold the value it was given");
    }
    if (storing) {
        // Each client reads back what the other wrote.
        const auto [readByLibrary, libraryError] = library.getPreference(kWriteKey);
        const auto libraryWritten = library.setPreference(kReadKey, workload.expectedValue);
        const std::optional<std::string> readByHand = client.getPreference(kReadKey);
        if (!libraryError.isOk() || readByLibrary != value || !libraryWritten.isOk() ||
            readByHand != workload.expectedValue) {
            throw WrongOutcome("the clients do not read back what the other wrote");
        }
    }
    if (listing) {
        const auto [librarySettings, error] = library.getAllSettings();
        const std::optional<HandWrittenClient::Settings> handSettings = client.getAllSettings();
        if (!error.isOk() || !handSettings || librarySettings != *handSettings ||
            librarySettings.size() != workload.expectedSettings) {
            throw WrongOutcome("the clients' listings differ or have the wrong size (library " +
                               std::to_string(librarySettings.size()) + ", hand-written " +
                               std::to_string(handSettings ? handSettings->size() : 0) + ", expected " +
                               std::to_string(workload.expectedSettings) + ")");
        }
    }
}

// The SDK's client with its default HTTP client but for the user agent.
Library makeLibrary(const std::string& baseUrl, const std::string& userAgent) {
    Qelt::HTTPClientOptions options;
    options.userAgent = userAgent;
    return {baseUrl, kScope, kUser, std::make_shared<Qelt::HTTPClient>(true, options)};
}

// What every row needs: the server, and the clients that count allocations.
struct Session {
    std::string baseUrl;
    // The User-Agent both clients send; empty sends none.
    std::string userAgent;
    const Library* library = nullptr;
    HandWrittenClient* client = nullptr;
    WorkerPool::ClientFactory makeClient;
};

SideBySide::RowMeasurement measure(const Row& row, Workload& workload, const SideBySide::Options& options,
                                   const Session& session) {
    workload.value = row.operation == Operation::Set ? SideBySide::makeValueText(row.valueBytes, options.escapedValues)
                                                     : std::string();

    SideBySide::RowMeasurement result;
    result.id = row.id;
    result.work = row.work;
    result.threads = row.threads;
    result.library.allocationsPerOperation = allocationsPerOperation(
        libraryTask(row.operation, *session.library, workload), *session.client, row.allocationOperations);
    result.handWritten.allocationsPerOperation =
        allocationsPerOperation(handWrittenTask(row.operation, workload), *session.client, row.allocationOperations);
    checkInterrupted();

    const std::chrono::milliseconds slice(options.sliceMs);
    const std::chrono::milliseconds warmUp = std::min(slice, std::chrono::milliseconds(50));
    for (unsigned round = 0; round < options.rounds; ++round) {
        // Fresh clients, so fresh connections, every round: which server
        // worker a connection lands on is chance, and drawing it anew each
        // round keeps one lucky or unlucky draw from favouring one side for
        // the whole row.
        const Library library = makeLibrary(session.baseUrl, session.userAgent);
        const WorkerPool::Task libraryWork = libraryTask(row.operation, library, workload);
        const WorkerPool::Task handWrittenWork = handWrittenTask(row.operation, workload);
        WorkerPool pool(row.threads, session.makeClient);
        // Not counted: connections open and buffers grow.
        pool.run(libraryWork, warmUp, 2);
        pool.run(handWrittenWork, warmUp, 2);
        // Alternating which side goes first cancels a drift within a round.
        const bool libraryFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == libraryFirst) {
                result.library.slices.push_back(pool.run(libraryWork, slice));
            } else {
                result.handWritten.slices.push_back(pool.run(handWrittenWork, slice));
            }
            checkInterrupted();
        }
    }
    return result;
}

int run(const SideBySide::Options& options) {
    const std::vector<Row> rows = selectedRows(options);
    if (rows.empty()) {
        std::cerr << "error: no row matches --rows with server " << options.server << " (see --list-rows)\n";
        return kExitSetupFailed;
    }

    std::unique_ptr<SideBySide::Server> server;
    std::size_t expectedSettings = 0;
    if (options.server == "nginx") {
        const SideBySide::Listing listing = SideBySide::makeListing(kListingValues, kListingDefaults, kListingOverlap);
        expectedSettings = listing.distinctSettings;
        server = std::make_unique<SideBySide::NginxServer>(options.nginx, options.serverThreads, listing.json);
    } else {
        if (options.emulator.empty()) {
            std::cerr << "error: this build has no emulator; give its path with --emulator\n";
            return kExitSetupFailed;
        }
        server = std::make_unique<SideBySide::EmulatorServer>(options.emulator, options.serverThreads);
    }
    checkInterrupted();

    const std::string baseUrl = server->baseUrl();
    Session session;
    session.baseUrl = baseUrl;
    session.userAgent = options.withoutUserAgent ? std::string() : Qelt::HTTPClientOptions().userAgent;
    const Library library = makeLibrary(baseUrl, session.userAgent);
    session.library = &library;
    session.makeClient = [baseUrl, userAgent = session.userAgent] {
        return std::make_unique<HandWrittenClient>(baseUrl, kScope, kUser, userAgent);
    };
    const std::unique_ptr<HandWrittenClient> mainClient = session.makeClient();
    session.client = mainClient.get();
    Workload workload;
    workload.expectedValue = SideBySide::NginxServer::kPreferenceValue;
    workload.expectedSettings = expectedSettings;
    checkClientsAgree(library, *mainClient, workload, options.server == "nginx", options.server == "emulator");

    SideBySide::RunDescription description;
    description.cores = std::thread::hardware_concurrency();
    description.cpu = cpuModel();
    description.server = server->description();
    description.curlVersion = curl_version_info(CURLVERSION_NOW)->version;
    description.buildType = BRISVANE_BUILD_TYPE;
    description.rounds = options.rounds;
    description.userAgent = session.userAgent;
    description.sliceMs = options.sliceMs;

    std::vector<SideBySide::RowMeasurement> measurements;
    for (const Row& row : rows) {
        std::cerr << "measuring " << row.id << "...\n";
        measurements.push_back(measure(row, workload, options, session));
    }

    SideBySide::printTable(std::cout, description, measurements);
    if (!options.json.empty()) {
        const std::string json = SideBySide::toJson(description, measurements);
        if (options.json == "-") {
            std::cout << '\n' << json << '\n';
        } else {
            std::ofstream file(options.json, std::ios::trunc);
            file << json << '\n';
            if (!file.flush()) {
                std::cerr << "error: cannot write " << options.json << "\n";
                return kExitSetupFailed;
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    SideBySide::Options options;
    if (const std::optional<int> status = SideBySide::parseCommandLine(argc, argv, options)) {
        return *status;
    }
    if (options.listRows) {
        for (const Row& row : allRows()) {
            std::cout << row.id << "\t" << row.work << "\n";
        }
        return 0;
    }

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, &onStopSignal);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Proxy settings would take both clients' loopback traffic elsewhere.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "error: libcurl could not be initialised\n";
        return kExitSetupFailed;
    }

    try {
        return run(options);
    } catch (const WrongOutcome& error) {
        std::cerr << "error: wrong outcome: " << error.what() << "\n";
        return kExitWrongOutcome;
    } catch (const Interrupted&) {
        std::cerr << "interrupted\n";
        return kExitInterrupted;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return kExitSetupFailed;
    }
}
