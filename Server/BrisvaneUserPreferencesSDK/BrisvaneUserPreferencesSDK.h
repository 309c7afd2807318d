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

// Setting name to value text, as getAllSettings returns them.
using SettingsMap = std::unordered_map<std::string, std::string>;

// What an application programs against: the four operations on one user's
// preferences. Every outcome is returned as an Error; none is thrown. It has no
// state, so moving it is copying it, which does nothing.
class BRISVANEUSERPREFERENCESSDK_API
    BrisvaneUserPreferencesSDKInterface { // NOLINT(cppcoreguidelines-special-member-functions)
public:
    BrisvaneUserPreferencesSDKInterface();
    BrisvaneUserPreferencesSDKInterface(const BrisvaneUserPreferencesSDKInterface& other);
    BrisvaneUserPreferencesSDKInterface& operator=(const BrisvaneUserPreferencesSDKInterface& other);
    virtual ~BrisvaneUserPreferencesSDKInterface();

    // Writes the preference's value.
    virtual Error setPreference(const std::string& key, const std::string& value) const = 0;
    // Reads the preference's value; the text is empty unless the Error is Ok.
    virtual std::pair<std::string, Error> getPreference(const std::string& key) const = 0;
    // Reads every setting of the user, values merged over defaults; the map is
    // empty unless the Error is Ok.
    virtual std::pair<SettingsMap, Error> getAllSettings() const = 0;
    // Removes the preference.
    virtual Error clearPreference(const std::string& key) const = 0;
};

// Holds the shared HTTP client through which every request of a client goes.
class BRISVANEUSERPREFERENCESSDK_API BrisvaneUserPreferencesSDKBase : public BrisvaneUserPreferencesSDKInterface {
public:
    // Shares the given HTTP client; with none, creates a default Qelt::HTTPClient.
    explicit BrisvaneUserPreferencesSDKBase(const std::shared_ptr<Qelt::IHTTPClient>& httpClient = {});
    BrisvaneUserPreferencesSDKBase(const BrisvaneUserPreferencesSDKBase& other);
    // The source is left without an HTTP client.
    BrisvaneUserPreferencesSDKBase(BrisvaneUserPreferencesSDKBase&& other) noexcept;
    BrisvaneUserPreferencesSDKBase& operator=(const BrisvaneUserPreferencesSDKBase& other);
    BrisvaneUserPreferencesSDKBase& operator=(BrisvaneUserPreferencesSDKBase&& other) noexcept;
    ~BrisvaneUserPreferencesSDKBase() override;

protected:
    const std::shared_ptr<Qelt::IHTTPClient>& httpClient() const;

private:
    std::shared_ptr<Qelt::IHTTPClient> m_httpClient;
};

// The client of one user's preferences in one scope of the service at baseUrl.
// Copies share the HTTP client. Operations are const and take no lock, so
// several threads may call them on one client at once.
class BRISVANEUSERPREFERENCESSDK_API BrisvaneUserPreferencesSDKImpl : public BrisvaneUserPreferencesSDKBase {
public:
    // Scope and user are each placed into the service's URLs as one
    // percent-encoded path segment; the base URL is used as given.
    BrisvaneUserPreferencesSDKImpl(const std::string& baseUrl, const std::string& scopeId, const std::string& userId,
                                   const std::shared_ptr<Qelt::IHTTPClient>& httpClient = {});
    BrisvaneUserPreferencesSDKImpl(const BrisvaneUserPreferencesSDKImpl& other);
    // Takes over the source's HTTP client and copies its URLs (which may throw).
    // NOLINTNEXTLINE(performance-noexcept-move-constructor)
    BrisvaneUserPreferencesSDKImpl(BrisvaneUserPreferencesSDKImpl&& other);
    // A client is reassigned only through its Base part.
    BrisvaneUserPreferencesSDKImpl& operator=(const BrisvaneUserPreferencesSDKImpl&) = delete;
    BrisvaneUserPreferencesSDKImpl& operator=(BrisvaneUserPreferencesSDKImpl&&) = delete;
    ~BrisvaneUserPreferencesSDKImpl() override;

    Error setPreference(const std::string& key, const std::string& value) const override;
    std::pair<std::string, Error> getPreference(const std::string& key) const override;
    std::pair<SettingsMap, Error> getAllSettings() const override;
    Error clearPreference(const std::string& key) const override;

private:
    struct ServiceUrls {
        std::string preferenceUrl;
        std::string allPreferencesUrl;
    };

    static ServiceUrls buildServiceUrls(const std::string& baseUrl, const std::string& scopeId,
                                        const std::string& userId);
    Qelt::HTTPResponse performRequest(Qelt::HTTPRequest request) const;

    const ServiceUrls m_serviceUrls;
};

} // namespace Qelt::BrisvaneUserPreferencesSDK
