/*
 * Puts each client under comparison behind the one SideClient interface, so that a benchmark can
 * run the same Operation on any side and have its outcome checked. performChecked hands an
 * operation to a side's perform and turns a false result into a WrongOutcome carrying that side's
 * own description. The perform methods translate the operation into calls on the wrapped client
 * and compare the answer with the Workload. ThreadClients bundles a worker's clients around a
 * shared library, while makeSideClient builds a single side on its own.
 */
#include "Clients.h"

#include "Errors.h"

#include <Qelt/HTTPClient.h>

#include <memory>
#include <stdexcept>

namespace SideBySide {

namespace {

// The message follows the number even when it is empty, so the text then ends in a space.
std::string describe(const Qelt::BrisvaneUserPreferencesSDK::Error& error) {
    return "error code " + std::to_string(static_cast<int>(error.code)) + " " + error.message;
}

// Indexed by the numeric value of Operation, so the order must follow the enum: Operation::List is
// 2 and gives "getAllSettings". A new enumerator needs its name at the same position.
constexpr std::array<const char*, 4> kOperationNames = {"getPreference", "setPreference", "getAllSettings",
                                                        "clearPreference"};

} // namespace

Library makeLibrary(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath,
                    const LibraryOptions& libraryOptions) {
    Qelt::HTTPClientOptions options;
    options.setUserAgent(userAgent);
    options.setCaBundlePath(caBundlePath);
    // Zero must not reach the setter: it stands for leaving the HTTP client's own limit in place,
    // not for a limit of zero.
    if (libraryOptions.maxConnections != 0) {
        options.setMaxConnections(libraryOptions.maxConnections);
    }
    if (libraryOptions.maxResponseBytes != 0) {
        options.setMaxResponseBytes(libraryOptions.maxResponseBytes);
    }
    options.setAcceptCompression(libraryOptions.acceptCompression);
    options.setOnRequestFinished(libraryOptions.observer);
    return {baseUrl, kScope, kUser, std::make_shared<Qelt::HTTPClient>(true, options)};
}

// The default is read from a freshly made options object, so the curl and socket clients can send
// the very text the SDK would, without a copy of it here that could drift.
std::string userAgentToSend(bool withoutUserAgent) {
    return withoutUserAgent ? std::string() : Qelt::HTTPClientOptions().userAgent();
}

// The description is taken right after the failure, before another operation on this client can
// replace it. Side 1 with Operation::Get gives a message starting "hand-written getPreference: ".
// An index beyond either table throws std::out_of_range from at().
void performChecked(SideClient& client, std::size_t side, Operation operation, const Workload& workload) {
    if (!client.perform(operation, workload)) {
        throw WrongOutcome(std::string(kSideNames.at(side)) + " " +
                           kOperationNames.at(static_cast<std::size_t>(operation)) + ": " +
                           client.describeLastOutcome());
    }
}

// Success leaves m_outcome as it was, so its text describes the last failure and is meaningful
// only right after a false result.
bool LibrarySide::perform(Operation operation, const Workload& workload) {
    switch (operation) {
    case Operation::Get: {
        const auto [value, error] = m_library->getPreference(kReadKey);
        if (error.isOk() && value == workload.expectedValue) {
            return true;
        }
        m_outcome = describe(error) + ", value \"" + value + "\"";
        return false;
    }
    case Operation::Set:
        if (const auto error = m_library->setPreference(kWriteKey, workload.value); !error.isOk()) {
            m_outcome = describe(error);
            return false;
        }
        return true;
    case Operation::List: {
        const auto [settings, error] = m_library->getAllSettings();
        // Only the number of settings is compared, not their names or values.
        if (error.isOk() && settings.size() == workload.expectedSettings) {
            return true;
        }
        m_outcome = describe(error) + ", " + std::to_string(settings.size()) + " settings";
        return false;
    }
    case Operation::Clear:
        if (const auto error = m_library->clearPreference(kWriteKey); !error.isOk()) {
            m_outcome = describe(error);
            return false;
        }
        return true;
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn when a new Operation lacks its case.
    throw std::logic_error("unknown operation");
}

template <typename Client> bool CurlSide<Client>::perform(Operation operation, const Workload& workload) {
    // Cleared before every operation, so that the count of an earlier listing does not turn up in
    // the description of a later read or write.
    m_settingsRead.reset();
    switch (operation) {
    case Operation::Get:
        // An empty optional equals no string, so a failed read is false even when the expected
        // value is empty.
        return m_client.getPreference(kReadKey) == workload.expectedValue;
    case Operation::Set:
        return m_client.setPreference(kWriteKey, workload.value);
    case Operation::List: {
        const std::optional<HandWrittenClient::Settings> settings = m_client.getAllSettings(workload.compressed);
        // A listing that failed is recorded as 0 settings, which still marks the operation as a
        // listing for the description.
        m_settingsRead = settings ? settings->size() : 0;
        return settings && settings->size() == workload.expectedSettings;
    }
    case Operation::Clear:
        return m_client.clearPreference(kWriteKey);
    }
    throw std::logic_error("unknown operation");
}

// The member's body lives in this source file, so other files can link only against the
// instantiations named here; another client type needs a line of its own.
template class CurlSide<HandWrittenClient>;
template class CurlSide<IdiomaticClient>;

// Checked as far as its answers go: a listing only for its status.
bool FloorSide::perform(Operation operation, const Workload& workload) {
    switch (operation) {
    case Operation::Get:
        return m_client.getPreference(kReadKey) == workload.expectedValue;
    case Operation::Set:
        return m_client.setPreference(kWriteKey, workload.body);
    case Operation::List:
        return m_client.getAllSettings(workload.compressed);
    case Operation::Clear:
        return m_client.clearPreference(kWriteKey);
    }
    throw std::logic_error("unknown operation");
}

ThreadClients::ThreadClients(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath,
                             const Library& shared)
    : library(shared), handWritten(baseUrl, userAgent, caBundlePath), idiomatic(baseUrl, userAgent, caBundlePath) {
    // The colon matters: "https:" has an 's' at that position and does not match, so floor stays
    // empty for HTTPS.
    if (baseUrl.starts_with("http:")) {
        floor.emplace(baseUrl, userAgent);
    }
}

SideClient& ThreadClients::side(std::size_t side) {
    switch (side) {
    case kLibrary:
        return library;
    case kHandWritten:
        return handWritten;
    case kIdiomatic:
        return idiomatic;
    default:
        if (!floor) {
            throw std::logic_error("a floor over HTTPS");
        }
        return *floor;
    }
}

std::unique_ptr<SideClient> makeSideClient(std::size_t side, const std::string& baseUrl, const std::string& userAgent,
                                           const Library* library) {
    switch (side) {
    case kLibrary:
        // The one case that dereferences library, which therefore must not be null here and must
        // outlive the returned side, since LibrarySide keeps its address.
        return std::make_unique<LibrarySide>(*library);
    case kHandWritten:
        return std::make_unique<CurlSide<HandWrittenClient>>(baseUrl, userAgent, std::string());
    case kIdiomatic:
        return std::make_unique<CurlSide<IdiomaticClient>>(baseUrl, userAgent, std::string());
    default:
        return std::make_unique<FloorSide>(baseUrl, userAgent);
    }
}

} // namespace SideBySide
