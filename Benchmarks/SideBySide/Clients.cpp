#include "Clients.h"

#include "Errors.h"
#include "HandWrittenClient.h"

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

void writeChecked(HandWrittenClient& client, const std::string& value) {
    if (!client.setPreference(kWriteKey, value)) {
        throw WrongOutcome("hand-written setPreference: " + client.describeLastOutcome());
    }
}

} // namespace SideBySide
