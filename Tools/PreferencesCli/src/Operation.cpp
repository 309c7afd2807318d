/*
 * Carries out one parsed command against the preferences service. It first builds an HTTP client
 * from the timeout and token settings, then hands it to the library client, makes the call the
 * command selects and packs the result into an Outcome. A service failure comes back in the
 * Outcome's error, while a bad token surfaces as an exception before any request.
 */
#include "Operation.h"

#include "TokenFile.h"

#include <Qelt/HTTPClient.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace BrisvanePrefsCli {

namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;

std::shared_ptr<Qelt::IHTTPClient> makeHttpClient(const Invocation& invocation, std::ostream& err) {
    Qelt::HTTPClientOptions options;
    if (invocation.timeoutMs) {
        options.setTotalTimeout(std::chrono::milliseconds(*invocation.timeoutMs));
        // The connect timeout never exceeds the total: a total of 500 ms lowers a longer connect
        // timeout to 500 and leaves a shorter one alone.
        options.setConnectTimeout(std::min(options.connectTimeout(), options.totalTimeout()));
    }
    if (std::optional<std::string> token = resolveToken(invocation.tokenFile, err)) {
        // The lambda owns the token, because the local one ends with this block.
        options.setTokenProvider([token = std::move(*token)]() -> std::optional<std::string> { return token; });
    }
    return std::make_shared<Qelt::HTTPClient>(true, options);
}

} // namespace

Outcome perform(const Invocation& invocation, std::ostream& err) {
    const BrisvaneUserPreferencesSDKImpl client(invocation.url, invocation.scope, invocation.user,
                                                makeHttpClient(invocation, err));
    switch (invocation.command) {
    case Command::Set:
        return {client.setPreference(invocation.key, invocation.value), std::nullopt, std::nullopt};
    case Command::Get: {
        auto [value, error] = client.getPreference(invocation.key);
        return {error, std::move(value), std::nullopt};
    }
    case Command::Clear:
        return {client.clearPreference(invocation.key), std::nullopt, std::nullopt};
    case Command::List: {
        auto [settings, error] = client.getAllSettings();
        return {error, std::nullopt, std::move(settings)};
    }
    }
    // Reached only by a value outside the enumerators.
    throw ToolError("unknown command");
}

} // namespace BrisvanePrefsCli
