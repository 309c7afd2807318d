/// @file
/// The client of the user preferences service: the interface an application
/// programs against, and the client that implements it over HTTP.
#pragma once

#include "BrisvaneUserPreferencesSDKError.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace Qelt {
class IHTTPClient;
class HTTPRequest;
class HTTPResponse;
} // namespace Qelt

namespace Qelt::BrisvaneUserPreferencesSDK {

/// Setting name to value text, as getAllSettings() returns them.
using SettingsMap = std::unordered_map<std::string, std::string>;

/// The four operations on one user's preferences: what an application
/// programs against, and what a test double implements.
///
/// Every outcome, a failure of the service or of the network included, is
/// returned as an Error. Exceptions pass through only from below: lack of
/// memory, and whatever an HTTP client of the host's own throws. The interface
/// has no state, so moving it is copying it, which does nothing.
class BRISVANEUSERPREFERENCESSDK_API
    BrisvaneUserPreferencesSDKInterface { // NOLINT(cppcoreguidelines-special-member-functions)
public:
    /// Makes an interface part; it holds nothing.
    BrisvaneUserPreferencesSDKInterface();
    /// Copies nothing: the interface has no state.
    BrisvaneUserPreferencesSDKInterface(const BrisvaneUserPreferencesSDKInterface& other);
    /// Assigns nothing: the interface has no state.
    BrisvaneUserPreferencesSDKInterface& operator=(const BrisvaneUserPreferencesSDKInterface& other);
    virtual ~BrisvaneUserPreferencesSDKInterface();

    /// Writes the preference's value (any bytes; sent as a JSON string).
    /// @return Ok for any 2xx answer, RequestFailed otherwise.
    virtual Error setPreference(const std::string& key, const std::string& value) const = 0;
    /// Reads the preference's value.
    /// @return The value, empty unless the Error is Ok (an empty value is a
    ///         value: only the Error tells), and the outcome: Ok only for a 200
    ///         answer with a "value" member; MissingData for a 200 answer
    ///         without one; RequestFailed for an unset key (404), any other
    ///         status and any failure without an answer.
    virtual std::pair<std::string, Error> getPreference(const std::string& key) const = 0;
    /// Reads every setting of the user: stored values merged over the declared
    /// defaults.
    /// @return The settings, empty unless the Error is Ok, and the outcome:
    ///         Ok for a 200 or 400 answer with a results or errors list (each
    ///         malformed entry is skipped with a warning in the application
    ///         log); InvalidJson or MissingData for a body that is not JSON or
    ///         holds neither list; RequestFailed for any other status and any
    ///         failure without an answer.
    virtual std::pair<SettingsMap, Error> getAllSettings() const = 0;
    /// Removes the preference.
    /// @return Ok for any 2xx answer, RequestFailed otherwise.
    virtual Error clearPreference(const std::string& key) const = 0;
};

/// Holds the shared HTTP client through which every request of a client goes.
class BRISVANEUSERPREFERENCESSDK_API BrisvaneUserPreferencesSDKBase : public BrisvaneUserPreferencesSDKInterface {
public:
    /// Shares the given HTTP client; with none, creates a default
    /// Qelt::HTTPClient with keep-alive and default options.
    /// @throws std::runtime_error when the default client's transfer library
    ///         cannot start, std::bad_alloc.
    explicit BrisvaneUserPreferencesSDKBase(const std::shared_ptr<Qelt::IHTTPClient>& httpClient = {});
    /// Shares the source's HTTP client.
    BrisvaneUserPreferencesSDKBase(const BrisvaneUserPreferencesSDKBase& other);
    /// Takes over the source's HTTP client: the source is left without one
    /// (see BrisvaneUserPreferencesSDKImpl for what a moved-from client does).
    BrisvaneUserPreferencesSDKBase(BrisvaneUserPreferencesSDKBase&& other) noexcept;
    /// Shares the other's HTTP client.
    BrisvaneUserPreferencesSDKBase& operator=(const BrisvaneUserPreferencesSDKBase& other);
    /// Takes over the other's HTTP client, which is left without one.
    BrisvaneUserPreferencesSDKBase& operator=(BrisvaneUserPreferencesSDKBase&& other) noexcept;
    ~BrisvaneUserPreferencesSDKBase() override;

protected:
    /// The shared HTTP client; null once moved from.
    const std::shared_ptr<Qelt::IHTTPClient>& httpClient() const;

private:
    std::shared_ptr<Qelt::IHTTPClient> m_httpClient;
};

/// The client of one user's preferences in one scope of the service at a base
/// URL.
///
/// Each operation makes one synchronous request through the HTTP client
/// (more only when that client is configured to retry) and returns its
/// outcome. Copies share the HTTP client. Operations are const and take no
/// lock, so several threads may call them on one client at once.
///
/// A moved-from client has no HTTP client: each operation then sends nothing
/// and returns RequestFailed with the message "Code: 0 Message:
/// BrisvaneUserPreferencesSDK: this client has no HTTP client (it was moved
/// from)". It can be destroyed, or given an HTTP client again by assigning a
/// BrisvaneUserPreferencesSDKBase to it; its URLs stay its own.
class BRISVANEUSERPREFERENCESSDK_API BrisvaneUserPreferencesSDKImpl : public BrisvaneUserPreferencesSDKBase {
public:
    /// Builds the service's URLs once.
    /// @param baseUrl The service's URL, used as given but for any trailing
    ///        slashes, which are dropped ("http://host/" and "http://host"
    ///        address the same service).
    /// @param scopeId The scope; placed into the URLs as one percent-encoded
    ///        path segment.
    /// @param userId The user; one percent-encoded path segment too.
    /// @param httpClient The HTTP client to share; with none, a default
    ///        Qelt::HTTPClient is created.
    /// @throws std::runtime_error when the default client's transfer library
    ///         cannot start, std::bad_alloc.
    BrisvaneUserPreferencesSDKImpl(const std::string& baseUrl, const std::string& scopeId, const std::string& userId,
                                   const std::shared_ptr<Qelt::IHTTPClient>& httpClient = {});
    /// Shares the source's HTTP client and copies its URLs.
    BrisvaneUserPreferencesSDKImpl(const BrisvaneUserPreferencesSDKImpl& other);
    /// Takes over the source's HTTP client and copies its URLs (which may
    /// throw std::bad_alloc); the source is left moved from.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor)
    BrisvaneUserPreferencesSDKImpl(BrisvaneUserPreferencesSDKImpl&& other);
    /// A client's URLs are fixed; it is reassigned only through its Base part.
    BrisvaneUserPreferencesSDKImpl& operator=(const BrisvaneUserPreferencesSDKImpl&) = delete;
    BrisvaneUserPreferencesSDKImpl& operator=(BrisvaneUserPreferencesSDKImpl&&) = delete;
    ~BrisvaneUserPreferencesSDKImpl() override;

    Error setPreference(const std::string& key, const std::string& value) const override;
    std::pair<std::string, Error> getPreference(const std::string& key) const override;
    std::pair<SettingsMap, Error> getAllSettings() const override;
    Error clearPreference(const std::string& key) const override;

private:
    // Kept out of the reference, which would list it among the classes
    // without a section to show it in.
    /// @cond IMPLEMENTATION
    struct ServiceUrls {
        std::string preferenceUrl;
        std::string allPreferencesUrl;
    };
    /// @endcond

    static ServiceUrls buildServiceUrls(const std::string& baseUrl, const std::string& scopeId,
                                        const std::string& userId);
    Qelt::HTTPResponse performRequest(Qelt::HTTPRequest request) const;

    const ServiceUrls m_serviceUrls;
};

} // namespace Qelt::BrisvaneUserPreferencesSDK
