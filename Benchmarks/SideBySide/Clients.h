#pragma once

#include "HandWrittenClient.h"
#include "Sockets.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClientOptions.h>

#include <cstddef>
#include <optional>
#include <string>

namespace SideBySide {

using Library = Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;

// What both clients work on.
constexpr const char* kScope = "side-by-side";
constexpr const char* kUser = "alice";
constexpr const char* kReadKey = "theme";
constexpr const char* kWriteKey = "draft";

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

// The User-Agent both clients send: the SDK's default, or none (empty).
std::string userAgentToSend(bool withoutUserAgent);

// The SDK's error, for messages.
std::string describe(const Qelt::BrisvaneUserPreferencesSDK::Error& error);

// The clients one worker thread has of its own: one for each side but the
// library, which all threads share. Each connects on its first request.
struct ThreadClients {
    ThreadClients(const std::string& baseUrl, const std::string& userAgent, const std::string& caBundlePath);

    HandWrittenClient handWritten;
    IdiomaticClient idiomatic;
    // Over plain HTTP only.
    std::optional<RawSocketClient> floor;
};

// Writes the value under kWriteKey through any side; throws WrongOutcome
// saying which side when the write does not succeed.
void writeChecked(const Library& library, const std::string& value);
void writeChecked(HandWrittenClient& client, const std::string& value);
void writeChecked(IdiomaticClient& client, const std::string& value);

} // namespace SideBySide
