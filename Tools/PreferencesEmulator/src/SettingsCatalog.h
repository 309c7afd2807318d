#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace BrisvaneEmulator {

// A settings file that cannot be used; the message says why.
class SettingsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The declared settings and their defaults: those declared for every scope,
// and those one scope adds or overrides. Read-only once loaded.
class SettingsCatalog {
public:
    using Defaults = std::map<std::string, std::string>;

    SettingsCatalog() = default;
    SettingsCatalog(Defaults global, std::map<std::string, Defaults> perScope)
        : m_global(std::move(global)), m_perScope(std::move(perScope)) {}

    // {"settings": {name: default}, "scopes": {scope: {name: default}}}, both
    // members optional. Throws SettingsFileError.
    static SettingsCatalog parse(std::string_view text);
    static SettingsCatalog load(const std::filesystem::path& path);

    // Every setting declared for the scope with its default, ordered by name;
    // the scope's own declaration wins over a global one of the same name.
    Defaults declaredFor(const std::string& scope) const;
    // The settings declared for every scope.
    const Defaults& global() const { return m_global; }
    // The scopes that declare settings of their own, ordered by name.
    std::vector<std::string> scopesWithOwnSettings() const;

private:
    Defaults m_global;
    std::map<std::string, Defaults> m_perScope;
};

} // namespace BrisvaneEmulator
