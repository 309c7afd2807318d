#pragma once

#include "HandWrittenClient.h"
#include "Sockets.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClientOptions.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace SideBySide {

using Library = Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;

// What every client works on.
constexpr const char* kScope = "side-by-side";
constexpr const char* kUser = "alice";
constexpr const char* kReadKey = "theme";
constexpr const char* kWriteKey = "draft";

// The sides of a row, by their index in every per-side table: the three
// clients, then the floor, which only rows over plain HTTP have.
constexpr std::size_t kLibrary = 0;
constexpr std::size_t kHandWritten = 1;
constexpr std::size_t kIdiomatic = 2;
constexpr std::size_t kFloor = 3;
constexpr std::size_t kClientSides = 3;
constexpr std::size_t kAllSides = 4;
constexpr std::array<std::string_view, kAllSides> kSideNames = {"library", "hand-written", "idiomatic", "floor"};

// What a row changes in the SDK's HTTP client; the rest is its default.
struct LibraryOptions {
    // The most connections it opens (0: its default).
    std::size_t maxConnections = 0;
    bool acceptCompression = false;
    // The largest answer it reads (0: its default), raised for listings
    // larger than the default allows.
    std::size_t maxResponseBytes = 0;
    Qelt::HTTPClientOptions::RequestObserver observer = {};
};

// The SDK's client with its default HTTP client but for the user agent (empty
// sends none), for HTTPS the certificate authority it trusts (empty: the
// system's), and what the options change.
Library makeLibrary(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath,
                    const LibraryOptions& libraryOptions = {});

// The User-Agent every client sends: the SDK's default, or none (empty).
std::string userAgentToSend(bool withoutUserAgent);

enum class Operation { Get, Set, List, Clear };

// What the operations of a row work with; the same for every side.
struct Workload {
    // What a read must give.
    std::string expectedValue;
    std::string value;
    // The JSON a write of value sends, for the floor, which is given it
    // ready-made.
    std::string body;
    std::size_t expectedSettings = 0;
    // Listings are asked for gzip-compressed.
    bool compressed = false;
};

// One side's client as one thread sees it: every side does the same work
// through this, each operation checked against what the server gives.
class SideClient {
public:
    SideClient() = default;
    SideClient(const SideClient&) = delete;
    SideClient& operator=(const SideClient&) = delete;
    SideClient(SideClient&&) = delete;
    SideClient& operator=(SideClient&&) = delete;
    virtual ~SideClient() = default;

    // True when the outcome is the server's.
    virtual bool perform(Operation operation, const Workload& workload) = 0;
    // What the last operation ended with, for the message of a wrong outcome.
    virtual std::string describeLastOutcome() const = 0;
};

// The operation through the side's client; throws WrongOutcome naming the
// side and the operation when the outcome is not the server's.
void performChecked(SideClient& client, std::size_t side, Operation operation, const Workload& workload);

// The SDK's client, which all threads share, as one of them sees it.
class LibrarySide final : public SideClient {
public:
    explicit LibrarySide(const Library& library) : m_library(&library) {}
    void use(const Library& library) { m_library = &library; }
    bool perform(Operation operation, const Workload& workload) override;
    std::string describeLastOutcome() const override { return m_outcome; }

private:
    const Library* m_library;
    // Written only when an outcome is wrong, so that right ones allocate
    // nothing here.
    std::string m_outcome;
};

// A hand-written client: HandWrittenClient or IdiomaticClient.
template <typename Client> class CurlSide final : public SideClient {
public:
    CurlSide(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath)
        : m_client(baseUrl, kScope, kUser, userAgent, caBundlePath) {}
    Client& client() { return m_client; }
    bool perform(Operation operation, const Workload& workload) override;
    std::string describeLastOutcome() const override {
        return m_client.describeLastOutcome() +
               (m_settingsRead ? ", " + std::to_string(*m_settingsRead) + " settings" : std::string());
    }

private:
    Client m_client;
    // After a listing, how many settings it gave.
    std::optional<std::size_t> m_settingsRead;
};

class FloorSide final : public SideClient {
public:
    FloorSide(const std::string& baseUrl, const std::string& userAgent) : m_client(baseUrl, kScope, kUser, userAgent) {}
    RawSocketClient& client() { return m_client; }
    bool perform(Operation operation, const Workload& workload) override;
    std::string describeLastOutcome() const override { return m_client.describeLastOutcome(); }

private:
    RawSocketClient m_client;
};

// The clients one worker thread has: a client of its own for each side but
// the library, which all threads share. Each connects on its first request.
struct ThreadClients {
    ThreadClients(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath,
                  const Library& shared);

    // Throws std::logic_error for the floor where there is none.
    SideClient& side(std::size_t side);

    LibrarySide library;
    CurlSide<HandWrittenClient> handWritten;
    CurlSide<IdiomaticClient> idiomatic;
    // Over plain HTTP only.
    std::optional<FloorSide> floor;
};

// One side's client alone, for a process that has nothing of the others in
// its heap; library is used by the library's side only.
std::unique_ptr<SideClient> makeSideClient(std::size_t side, const std::string& baseUrl, const std::string& userAgent,
                                           const Library* library);

} // namespace SideBySide
