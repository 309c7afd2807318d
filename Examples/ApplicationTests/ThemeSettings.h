#pragma once

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>

#include <string>

// A piece of an application: the user's colour theme, kept in the preferences
// service, with a fallback when the service cannot tell. It knows the client
// only through its interface, so its tests can give it a mock.
class ThemeSettings {
public:
    explicit ThemeSettings(const Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKInterface& preferences)
        : m_preferences(preferences) {}

    // The stored theme, or "light" when none is stored or the service fails.
    std::string theme() const;
    // Stores "light" or "dark"; anything else is refused without a request.
    bool setTheme(const std::string& theme) const;

private:
    const Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKInterface& m_preferences;
};
