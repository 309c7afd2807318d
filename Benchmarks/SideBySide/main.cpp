// brisvane-side-by-side: the SDK against a client written by hand with libcurl
// and Boost.JSON, doing the same work against the same loopback server, in
// alternating time slices. See README.md beside this file.

#include "Clients.h"
#include "Emulator.h"
#include "Errors.h"
#include "HandWrittenClient.h"
#include "Nginx.h"
#include "Options.h"
#include "Report.h"
#include "Sockets.h"
#include "Statistics.h"
#include "ThreadCosts.h"
#include "WorkerPool.h"
#include "Workload.h"
#include "WritesOnly.h"

#include <TestSupport/ScratchFiles.h>

#include <boost/json/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace SideBySide {
namespace {

// The listing: 100,000 values and 10,000 defaults, 5,000 of them for settings
// that also have a value, so 105,000 settings (about 6.5 MB of JSON). The
// listings of other sizes have the same shape: a tenth as many defaults as
// values, half of those for settings that also have a value.
constexpr std::size_t kListingValues = 100'000;

std::size_t listingDefaults(std::size_t values) {
    return values / 10;
}
std::size_t listingOverlap(std::size_t values) {
    return values / 20;
}
std::size_t listingSettings(std::size_t values) {
    return values + listingDefaults(values) - listingOverlap(values);
}
Listing listingOf(std::size_t values) {
    return makeListing(values, listingDefaults(values), listingOverlap(values));
}

// Set by SIGINT, SIGTERM and SIGHUP; the run then stops between slices, so the
// server is stopped by its destructor instead of being left behind.
std::atomic<bool> g_interrupted{false};

extern "C" void onStopSignal(int /*signal*/) {
    g_interrupted.store(true);
}

void checkInterrupted() {
    if (g_interrupted.load()) {
        throw Interrupted();
    }
}

// What a written value holds.
enum class ValueShape {
    // Plain prose, or with --escaped-values a few characters that JSON escapes.
    Prose,
    // Plain prose after one quotation mark.
    LeadingQuote,
    // Every hundredth character one that JSON escapes, whatever
    // --escaped-values says.
    EvenEscapes,
};

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct Row {
    std::string id;
    std::string work;
    Operation operation = Operation::Get;
    unsigned threads = 1;
    std::size_t valueBytes = 0;
    ValueShape valueShape = ValueShape::Prose;
    // To nginx's TLS port, both clients verifying its certificate.
    bool https = false;
    // Each side writes in processes of its own that do nothing else; only
    // for writes of a Prose value over plain HTTP on one thread.
    bool writesOnlyProcesses = false;
    // Operations on one thread over which allocations and page faults are
    // counted.
    int countedOperations = 0;
    // The library's bound on its connections (0: its default); rows that set
    // it count each side's open connections.
    std::size_t maxConnections = 0;
    // Both sides ask for gzip answers; such rows count each side's bytes on
    // the wire.
    bool compressed = false;
    // For listings, the values in the one read.
    std::size_t listingValues = 0;
    // Left out of --quick: its operations take about a second each, and its
    // warm-ups and slices would more than double a smoke run.
    bool leftOutOfQuick = false;
};

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (const unsigned threads : {1U, 2U, 4U, 8U, 16U, 64U}) {
        rows.push_back({.id = "get-" + std::to_string(threads),
                        .work = "`getPreference`, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                        .operation = Operation::Get,
                        .threads = threads,
                        .countedOperations = 1000});
    }
    // A server's worker pool on one client: the library shares 16
    // connections among 200 threads, where the hand-written client opens one
    // per thread.
    rows.push_back({.id = "get-200-pooled",
                    .work = "`getPreference`, 200 threads, library at 16 connections",
                    .operation = Operation::Get,
                    .threads = 200,
                    .countedOperations = 1000,
                    .maxConnections = 16});
    rows.push_back({.id = "set-32",
                    .work = "`setPreference`, 32-byte value",
                    .operation = Operation::Set,
                    .valueBytes = 32,
                    .countedOperations = 1000});
    rows.push_back({.id = "set-64k",
                    .work = "`setPreference`, 64 KiB value",
                    .operation = Operation::Set,
                    .valueBytes = 64 * kKiB,
                    .countedOperations = 200});
    rows.push_back({.id = "set-64k-quote",
                    .work = "`setPreference`, 64 KiB value starting with a quote",
                    .operation = Operation::Set,
                    .valueBytes = 64 * kKiB,
                    .valueShape = ValueShape::LeadingQuote,
                    .countedOperations = 200});
    rows.push_back({.id = "set-1m",
                    .work = "`setPreference`, 1 MiB value",
                    .operation = Operation::Set,
                    .valueBytes = kMiB,
                    .countedOperations = 20});
    rows.push_back({.id = "set-1m-escapes",
                    .work = "`setPreference`, 1 MiB value, 1 % escaped",
                    .operation = Operation::Set,
                    .valueBytes = kMiB,
                    .valueShape = ValueShape::EvenEscapes,
                    .countedOperations = 20});
    rows.push_back({.id = "set-64k-writes-only",
                    .work = "`setPreference`, 64 KiB value, in processes that only write",
                    .operation = Operation::Set,
                    .valueBytes = 64 * kKiB,
                    .writesOnlyProcesses = true});
    rows.push_back({.id = "list",
                    .work = "`getAllSettings`, 105,000 settings",
                    .operation = Operation::List,
                    .countedOperations = 4,
                    .listingValues = kListingValues});
    rows.push_back({.id = "list-gzip",
                    .work = "`getAllSettings`, 105,000 settings, gzip-compressed",
                    .operation = Operation::List,
                    .countedOperations = 4,
                    .compressed = true,
                    .listingValues = kListingValues});
    rows.push_back(
        {.id = "clear", .work = "`clearPreference`", .operation = Operation::Clear, .countedOperations = 1000});
    rows.push_back({.id = "get-https-1",
                    .work = "`getPreference` over HTTPS, 1 thread",
                    .operation = Operation::Get,
                    .https = true,
                    .countedOperations = 1000});
    rows.push_back({.id = "set-64k-https",
                    .work = "`setPreference` over HTTPS, 64 KiB value",
                    .operation = Operation::Set,
                    .valueBytes = 64 * kKiB,
                    .https = true,
                    .countedOperations = 200});
    // Listings of other sizes come last, so that the rows above run on the
    // heap they always did.
    for (const auto& [id, settings, values, counted] :
         {std::tuple{"list-1k", "1,050", 1'000U, 100}, std::tuple{"list-10k", "10,500", 10'000U, 20},
          std::tuple{"list-1m", "1,050,000", 1'000'000U, 1}}) {
        rows.push_back({.id = id,
                        .work = std::string("`getAllSettings`, ") + settings + " settings",
                        .operation = Operation::List,
                        .countedOperations = counted,
                        .listingValues = values,
                        .leftOutOfQuick = values > kListingValues});
    }
    return rows;
}

std::string valueFor(const Row& row, bool escapedValues) {
    if (row.operation != Operation::Set) {
        return {};
    }
    switch (row.valueShape) {
    case ValueShape::Prose:
        return makeValueText(row.valueBytes, escapedValues);
    case ValueShape::LeadingQuote:
        return makeValueWithLeadingQuote(row.valueBytes);
    case ValueShape::EvenEscapes:
        return makeValueWithEvenEscapes(row.valueBytes);
    }
    throw std::logic_error("unknown value shape");
}

// The side's operation on a worker thread, checked: a wrong outcome throws, so
// that no side can skip work unnoticed.
WorkerPool::Task taskOf(std::size_t side, Operation operation, const Workload& workload) {
    return [side, operation, &workload](ThreadClients& clients) {
        performChecked(clients.side(side), side, operation, workload);
    };
}

// The floor speaks plain HTTP, and runs in this process.
bool hasFloor(const Row& row) {
    return !row.https && !row.writesOnlyProcesses;
}

// How many sides a row measures: the clients, and the floor where the row
// has one and it is wanted.
std::size_t sidesOf(const Row& row, bool withFloor) {
    return withFloor && hasFloor(row) ? kAllSides : kClientSides;
}

// The turn-th side to run in a round of sides: in order in even rounds,
// the other way round in odd ones, so that each side goes before each other
// as often as after it.
std::size_t sideInTurn(unsigned round, std::size_t turn, std::size_t sides) {
    return round % 2 == 0 ? turn : sides - 1 - turn;
}

// Allocations and minor page faults per operation on the calling thread,
// after a warm-up that lets connections open and buffers grow.
OperationCosts costsPerOperation(const WorkerPool::Task& task, ThreadClients& clients, int operations) {
    for (int i = 0; i < std::max(2, operations / 10); ++i) {
        task(clients);
    }
    const ThreadCostMeter meter;
    for (int i = 0; i < operations; ++i) {
        task(clients);
    }
    return meter.perOperation(static_cast<std::uint64_t>(operations));
}

bool servedBy(const Row& row, const std::string& server) {
    // The emulator keeps what it is sent and speaks plain HTTP only; only
    // reads and writes are compared against it.
    return server == "nginx" || (!row.https && (row.operation == Operation::Get || row.operation == Operation::Set));
}

std::vector<Row> selectedRows(const Options& options) {
    std::vector<Row> selected;
    for (const Row& row : allRows()) {
        const bool wanted = options.rows.empty() ||
                            std::any_of(options.rows.begin(), options.rows.end(), [&row](const std::string& pattern) {
                                return ::fnmatch(pattern.c_str(), row.id.c_str(), 0) == 0;
                            });
        if (wanted && servedBy(row, options.server) && !(options.quick && row.leftOutOfQuick)) {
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

// Before anything is measured: all clients see the same answers, and the
// hand-written clients send bodies that hold the value exactly. (The floor
// sends the idiomatic client's body.)
void checkClientsAgree(const Library& library, ThreadClients& clients, const Workload& workload, bool storing) {
    HandWrittenClient& client = clients.handWritten.client();
    Workload write;
    write.value = makeValueText(4096, true);
    const std::string& value = write.value;
    performChecked(clients.handWritten, kHandWritten, Operation::Set, write);
    const std::string idiomaticBody = IdiomaticClient::writeBody(value);
    for (const std::string_view body : {client.lastWriteBody(), std::string_view(idiomaticBody)}) {
        const boost::json::value sent = boost::json::parse(body);
        if (sent.as_object().at("value").as_string() != value) {
            throw WrongOutcome("a hand-written client's body does not hold the value it was given");
        }
    }
    performChecked(clients.idiomatic, kIdiomatic, Operation::Set, write);
    if (storing) {
        // Each client reads back what another wrote.
        const auto [readByLibrary, libraryError] = library.getPreference(kWriteKey);
        const auto libraryWritten = library.setPreference(kReadKey, workload.expectedValue);
        const std::optional<std::string> readByHand = client.getPreference(kReadKey);
        const std::optional<std::string> readIdiomatically = clients.idiomatic.client().getPreference(kReadKey);
        if (!libraryError.isOk() || readByLibrary != value || !libraryWritten.isOk() ||
            readByHand != workload.expectedValue || readIdiomatically != workload.expectedValue) {
            throw WrongOutcome("the clients do not read back what the other wrote");
        }
    }
    if (clients.floor) {
        performChecked(*clients.floor, kFloor, Operation::Get, workload);
    }
}

// All clients read a listing into the same map, of the size it must have,
// with a value over its default and a default alone.
void checkListingsAgree(const Library& library, ThreadClients& clients, const Listing& listing) {
    const auto [librarySettings, error] = library.getAllSettings();
    const std::optional<HandWrittenClient::Settings> handSettings = clients.handWritten.client().getAllSettings();
    const std::optional<HandWrittenClient::Settings> idiomaticSettings = clients.idiomatic.client().getAllSettings();
    if (!error.isOk() || !handSettings || librarySettings != *handSettings || idiomaticSettings != handSettings ||
        librarySettings.size() != listing.distinctSettings) {
        throw WrongOutcome("the clients' listings differ or have the wrong size (library " +
                           std::to_string(librarySettings.size()) + ", hand-written " +
                           std::to_string(handSettings ? handSettings->size() : 0) + ", idiomatic " +
                           std::to_string(idiomaticSettings ? idiomaticSettings->size() : 0) + ", expected " +
                           std::to_string(listing.distinctSettings) + ")");
    }
    const auto both = librarySettings.find(listing.bothName);
    const auto defaultOnly = librarySettings.find(listing.defaultOnlyName);
    if (both == librarySettings.end() || both->second != listing.bothValue || defaultOnly == librarySettings.end() ||
        defaultOnly->second != listing.defaultOnlyValue) {
        throw WrongOutcome("the clients' listings do not put a value over its default, or lose a default alone");
    }
}

// One way to reach the server: its address, the certificate authority the
// clients trust (empty for plain HTTP), and long-lived clients of each side
// over which costs are counted.
struct Endpoint {
    std::string baseUrl;
    std::string caBundlePath;
    // The library's bound on an answer's size (0: its default).
    std::size_t maxResponseBytes = 0;
    std::unique_ptr<Library> library;
    std::unique_ptr<ThreadClients> clients;
    std::function<std::unique_ptr<ThreadClients>(const Library&)> makeClients;

    // A worker pool whose threads' clients share the given library.
    WorkerPool pool(unsigned threads, const Library& shared) const {
        return {threads, [this, &shared] { return makeClients(shared); }};
    }
};

Endpoint makeEndpoint(const std::string& baseUrl, const std::string& caBundlePath, const std::string& userAgent,
                      std::size_t maxResponseBytes = 0) {
    Endpoint endpoint;
    endpoint.baseUrl = baseUrl;
    endpoint.caBundlePath = caBundlePath;
    endpoint.maxResponseBytes = maxResponseBytes;
    endpoint.makeClients = [baseUrl, caBundlePath, userAgent](const Library& library) {
        return std::make_unique<ThreadClients>(baseUrl, userAgent, caBundlePath, library);
    };
    endpoint.library = std::make_unique<Library>(
        makeLibrary(baseUrl, userAgent, caBundlePath, {.maxResponseBytes = maxResponseBytes}));
    endpoint.clients = endpoint.makeClients(*endpoint.library);
    return endpoint;
}

// Over HTTPS all clients read what the server gives, and none gets an
// answer without the certificate authority made for the run, so all verify
// the server's certificate.
void checkHttpsClients(const Endpoint& tls, const std::string& userAgent, const Workload& workload) {
    const Library untrusting = makeLibrary(tls.baseUrl, userAgent, std::string());
    ThreadClients untrustingClients(tls.baseUrl, userAgent, std::string(), untrusting);
    for (std::size_t side = 0; side < kClientSides; ++side) {
        performChecked(tls.clients->side(side), side, Operation::Get, workload);
        if (untrustingClients.side(side).perform(Operation::Get, workload)) {
            throw WrongOutcome(std::string(kSideNames.at(side)) +
                               " read over HTTPS without trusting the server's certificate authority");
        }
    }
}

// What every row needs: where the server is and the clients that count costs.
struct Session {
    // The User-Agent both clients send; empty sends none.
    std::string userAgent;
    Endpoint plain;
    std::optional<Endpoint> tls;
    // The listings of other sizes than the plain endpoint's, by their values.
    std::map<std::size_t, Endpoint> listings;
    // The writes-only processes' output.
    TestSupport::TempDir scratch{"brisvane-side-by-side"};
};

const Endpoint& endpointFor(const Row& row, const Session& session) {
    if (row.operation == Operation::List && row.listingValues != kListingValues) {
        return session.listings.at(row.listingValues);
    }
    if (!row.https) {
        return session.plain;
    }
    if (!session.tls) {
        throw std::logic_error("an HTTPS row without the server's TLS port");
    }
    return *session.tls;
}

std::chrono::milliseconds warmUpFor(const Options& options) {
    return std::min(std::chrono::milliseconds(options.sliceMs), std::chrono::milliseconds(50));
}

// Fresh processes, one per side and round, so that neither client's heap
// state helps or hurts the other's. They alternate which side goes first, as
// the slices of the other rows do; each figure is the median over the rounds.
void measureInWritesOnlyProcesses(const Row& row, const Options& options, const Session& session,
                                  RowMeasurement& result) {
    WritesOnlyChild child;
    child.baseUrl = session.plain.baseUrl;
    child.valueBytes = row.valueBytes;
    child.warmUpMs = static_cast<unsigned>(warmUpFor(options).count());
    for (unsigned round = 0; round < options.rounds; ++round) {
        for (std::size_t turn = 0; turn < kClientSides; ++turn) {
            const std::size_t side = sideInTurn(round, turn, kClientSides);
            child.side = kSideNames.at(side);
            const WritesOnlyFigures figures =
                runWritesOnlyProcess(options, child, session.scratch.path(), g_interrupted);
            result.sides.at(side).slices.push_back(figures.slice);
            result.sides.at(side).roundCosts.push_back(figures.costs);
            checkInterrupted();
        }
    }
    for (std::size_t side = 0; side < kClientSides; ++side) {
        std::vector<double> allocations;
        std::vector<double> faults;
        for (const OperationCosts& costs : result.sides.at(side).roundCosts) {
            allocations.push_back(costs.allocations);
            faults.push_back(costs.minorFaults);
        }
        result.sides.at(side).perOperation = {summarise(allocations).median, summarise(faults).median};
    }
}

// The most connections each side holds open while its threads run, each
// side on its own with fresh clients, counted as the process's open sockets
// above what it held before (the hand-written clients connect on their first
// request).
void countConnections(const Row& row, const Workload& workload, const Options& options, const Session& session,
                      RowMeasurement& result) {
    const Endpoint& endpoint = endpointFor(row, session);
    const std::chrono::milliseconds slice(std::max(options.sliceMs, 200U));
    for (std::size_t side = 0; side < sidesOf(row, false); ++side) {
        const std::size_t before = openSockets();
        const Library library = makeLibrary(endpoint.baseUrl, session.userAgent, endpoint.caBundlePath,
                                            {.maxConnections = row.maxConnections});
        WorkerPool pool = endpoint.pool(row.threads, library);
        SocketSampler sockets;
        pool.run(taskOf(side, row.operation, workload), slice);
        const std::size_t most = sockets.stop();
        result.sides.at(side).connections = most > before ? most - before : 0;
        checkInterrupted();
    }
}

RowMeasurement measure(const Row& row, Workload& workload, const Options& options, const Session& session) {
    workload.value = valueFor(row, options.escapedValues);
    workload.body = row.operation == Operation::Set ? IdiomaticClient::writeBody(workload.value) : std::string();
    workload.expectedSettings = listingSettings(row.listingValues);
    workload.compressed = row.compressed;

    RowMeasurement result;
    result.id = row.id;
    result.work = row.work;
    result.threads = row.threads;
    if (row.writesOnlyProcesses) {
        measureInWritesOnlyProcesses(row, options, session, result);
        return result;
    }

    const Endpoint& endpoint = endpointFor(row, session);
    // For listings, plain and compressed, the library tells the bytes each
    // took on the wire.
    std::atomic<std::uint64_t> libraryBytes{0};
    std::optional<Library> compressing;
    const bool countsBytes = row.operation == Operation::List;
    if (countsBytes) {
        compressing.emplace(makeLibrary(endpoint.baseUrl, session.userAgent, endpoint.caBundlePath,
                                        {.maxConnections = row.maxConnections,
                                         .acceptCompression = row.compressed,
                                         .maxResponseBytes = endpoint.maxResponseBytes,
                                         .observer = [&libraryBytes](const Qelt::RequestRecord& record) {
                                             libraryBytes = record.bytesReceived();
                                         }}));
        endpoint.clients->library.use(*compressing);
    }
    for (std::size_t side = 0; side < kClientSides; ++side) {
        result.sides.at(side).perOperation =
            costsPerOperation(taskOf(side, row.operation, workload), *endpoint.clients, row.countedOperations);
    }
    endpoint.clients->library.use(*endpoint.library);
    if (countsBytes) {
        result.sides.at(kLibrary).bytesOnWire = libraryBytes;
        result.sides.at(kHandWritten).bytesOnWire = endpoint.clients->handWritten.client().lastBytesReceived();
    }
    checkInterrupted();

    const std::chrono::milliseconds slice(options.sliceMs);
    const std::chrono::milliseconds warmUp = warmUpFor(options);
    const std::size_t sides = sidesOf(row, true);
    for (unsigned round = 0; round < options.rounds; ++round) {
        // Fresh clients, so fresh connections, every round: which server
        // worker a connection lands on is chance, and drawing it anew each
        // round keeps one lucky or unlucky draw from favouring one side for
        // the whole row.
        const Library library = makeLibrary(endpoint.baseUrl, session.userAgent, endpoint.caBundlePath,
                                            {.maxConnections = row.maxConnections,
                                             .acceptCompression = row.compressed,
                                             .maxResponseBytes = endpoint.maxResponseBytes});
        WorkerPool pool = endpoint.pool(row.threads, library);
        // Not counted: connections open and buffers grow.
        for (std::size_t side = 0; side < sides; ++side) {
            pool.run(taskOf(side, row.operation, workload), warmUp, 2);
        }
        // Alternating the order cancels a drift within a round.
        for (std::size_t turn = 0; turn < sides; ++turn) {
            const std::size_t side = sideInTurn(round, turn, sides);
            result.sides.at(side).slices.push_back(pool.run(taskOf(side, row.operation, workload), slice));
            checkInterrupted();
        }
    }
    if (row.maxConnections != 0) {
        countConnections(row, workload, options, session, result);
    }
    return result;
}

int run(const Options& options) {
    const std::vector<Row> rows = selectedRows(options);
    if (rows.empty()) {
        std::cerr << "error: no row matches --rows with server " << options.server
                  << (options.quick ? " and --quick" : "") << " (see --list-rows)\n";
        return kExitSetupFailed;
    }

    const bool https = std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.https; });
    std::unique_ptr<Server> server;
    NginxServer* nginx = nullptr;
    std::optional<Listing> listing;
    if (options.server == "nginx") {
        listing = listingOf(kListingValues);
        auto started = std::make_unique<NginxServer>(options.nginx, options.serverThreads, listing->json, https);
        nginx = started.get();
        server = std::move(started);
    } else {
        if (options.emulator.empty()) {
            std::cerr << "error: this build has no emulator; give its path with --emulator\n";
            return kExitSetupFailed;
        }
        server = std::make_unique<EmulatorServer>(options.emulator, options.serverThreads);
    }
    checkInterrupted();

    Session session;
    session.userAgent = userAgentToSend(options.withoutUserAgent);
    session.plain = makeEndpoint(server->baseUrl(), std::string(), session.userAgent);
    Workload workload;
    workload.expectedValue = NginxServer::kPreferenceValue;
    checkClientsAgree(*session.plain.library, *session.plain.clients, workload, options.server == "emulator");
    if (listing) {
        checkListingsAgree(*session.plain.library, *session.plain.clients, *listing);
        listing.reset();
    }
    for (const Row& row : rows) {
        if (row.operation != Operation::List || row.listingValues == kListingValues ||
            session.listings.contains(row.listingValues)) {
            continue;
        }
        // Served under a name of its own; the library is let read it whole
        // where it is larger than its bound on an answer allows.
        if (nginx == nullptr) {
            throw std::logic_error("a listing row without nginx");
        }
        const Listing sized = listingOf(row.listingValues);
        const std::string name = std::to_string(row.listingValues);
        nginx->serveListing(name, sized.json);
        const std::size_t defaultBound = Qelt::HTTPClientOptions().maxResponseBytes();
        const Endpoint& endpoint =
            session.listings
                .emplace(row.listingValues,
                         makeEndpoint(server->baseUrl() + NginxServer::listingPrefix(name), std::string(),
                                      session.userAgent, sized.json.size() > defaultBound ? 2 * sized.json.size() : 0))
                .first->second;
        checkListingsAgree(*endpoint.library, *endpoint.clients, sized);
        checkInterrupted();
    }
    if (const std::optional<TlsEndpoint> tls = server->tlsEndpoint(); tls && https) {
        session.tls = makeEndpoint(tls->baseUrl, tls->caBundlePath, session.userAgent);
        checkHttpsClients(*session.tls, session.userAgent, workload);
    }

    RunDescription description;
    description.cores = std::thread::hardware_concurrency();
    description.cpu = cpuModel();
    description.server = server->description();
    description.curlVersion = curl_version_info(CURLVERSION_NOW)->version;
    description.buildType = BRISVANE_BUILD_TYPE;
    description.rounds = options.rounds;
    description.userAgent = session.userAgent;
    description.sliceMs = options.sliceMs;

    std::vector<RowMeasurement> measurements;
    for (const Row& row : rows) {
        std::cerr << "measuring " << row.id << "...\n";
        measurements.push_back(measure(row, workload, options, session));
    }

    printTable(std::cout, description, measurements);
    if (!options.json.empty()) {
        const std::string json = toJson(description, measurements);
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

int runProgram(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parseCommandLine(argc, argv, options)) {
        return *status;
    }
    if (options.listRows) {
        for (const Row& row : allRows()) {
            std::cout << row.id << "\t" << row.work << "\n";
        }
        return 0;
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
    // A writes-only process keeps the signals' default: the benchmark that
    // started it stops it with SIGTERM, which then ends it at once.
    if (!options.writesOnlyChild.side.empty()) {
        return runWritesOnlyChild(options);
    }

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, &onStopSignal);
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

} // namespace
} // namespace SideBySide

int main(int argc, char** argv) {
    return SideBySide::runProgram(argc, argv);
}
