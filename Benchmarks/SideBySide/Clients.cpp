#include "Clients.h"

#include "Errors.h"

#include <Qelt/HTTPClient.h>

#include <memory>

namespace SideBySide {

Library makeLibrary(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath,
                    const LibraryOptions& libraryOptions) {
    Qelt::HTTPClientOptions options;
    options.setUserAgent(userAgent);
    options.setCaBundlePath(caBundlePath);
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

std::string userAgentToSend(bool withoutUserAgent) {
    return withoutUserAgent ? std::string() : Qelt::HTTPClientOptions().userAgent();
}

std::string describe(const Qelt::BrisvaneUserPreferencesSDK::Error& error) {
    return "error code " + std::to_string(static_cast<int>(error.code)) + " " + error.message;
}

void writeChecked(const Library& library, const std::string& value) {
    const auto error = library.setPreference(kWriteKey, value);
    if (!error.isOk()) {
        throw WrongOutcome("library setPreference: " + describe(error));
    }
}

namespace {

template <typename Client> void writeCheckedBy(Client& client, const std::string& value, const char* side) {
    if (!client.setPreference(kWriteKey, value)) {
        throw WrongOutcome(std::string(side) + " setPreference: " + client.describeLastOutcome());
    }
}

} // namespace

void writeChecked(HandWrittenClient& client, const std::string& value) {
    writeCheckedBy(client, value, "hand-written");
}

void writeChecked(IdiomaticClient& client, const std::string& value) {
    writeCheckedBy(client, value, "idiomatic");
}

ThreadClients::ThreadClients(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath)
    : handWritten(baseUrl, kScope, kUser, userAgent, caBundlePath),
      idiomatic(baseUrl, kScope, kUser, userAgent, caBundlePath) {
    if (baseUrl.starts_with("http:")) {
        floor.emplace(baseUrl, kScope, kUser, userAgent);
    }
}

} // namespace SideBySide
