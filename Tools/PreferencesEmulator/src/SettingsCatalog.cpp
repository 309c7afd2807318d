/*
 * Reads the declared settings from JSON text and answers lookups on them. Loading goes from the
 * file's text through a parse that checks the shape of every level, and the first problem ends it
 * with a SettingsFileError, so a catalog is built whole or not at all. Lookups merge the two maps
 * on each call and hand out copies, leaving the catalog as it was loaded.
 */
#include "SettingsCatalog.h"

#include "FileIo.h"

#include <boost/json/value.hpp>

namespace BrisvaneEmulator {
namespace json = boost::json;

namespace {

// The caller passes in where the object stands in the document, so that a message can point to the
// scope at fault.
SettingsCatalog::Defaults readDefaults(const json::value& value, const std::string& where) {
    if (!value.is_object()) {
        throw SettingsFileError(where + " must be a JSON object of setting names to default texts");
    }
    SettingsCatalog::Defaults defaults;
    for (const auto& [name, def] : value.get_object()) {
        if (!def.is_string()) {
            throw SettingsFileError("the default of \"" + std::string(name) + "\" in " + where + " must be a string");
        }
        defaults[std::string(name)] = std::string(def.get_string());
    }
    return defaults;
}

} // namespace

SettingsCatalog SettingsCatalog::parse(std::string_view text) {
    json::value document;
    try {
        document = parseJsonText(text);
    } catch (const std::exception& e) {
        // Rethrown as the one type that load() catches to add the file's name.
        throw SettingsFileError(std::string("not valid JSON: ") + e.what());
    }
    if (!document.is_object()) {
        throw SettingsFileError("the top level must be a JSON object");
    }
    // Both stay empty when their member is absent, so {} is a valid document that declares
    // nothing.
    Defaults global;
    std::map<std::string, Defaults> perScope;
    for (const auto& [member, value] : document.get_object()) {
        if (member == "settings") {
            global = readDefaults(value, "\"settings\"");
        } else if (member == "scopes") {
            if (!value.is_object()) {
                throw SettingsFileError("\"scopes\" must be a JSON object of scope names to settings");
            }
            for (const auto& [scope, declared] : value.get_object()) {
                // A scope declared as {} still gets an entry here, and scopesWithOwnSettings()
                // then lists it.
                perScope[std::string(scope)] = readDefaults(declared, "the scope \"" + std::string(scope) + "\"");
            }
        } else {
            // A misspelt member would otherwise declare nothing without a word.
            throw SettingsFileError("unknown member \"" + std::string(member) +
                                    R"(" (expected "settings" and/or "scopes"))");
        }
    }
    return {std::move(global), std::move(perScope)};
}

SettingsCatalog SettingsCatalog::load(const std::filesystem::path& path) {
    std::string text;
    try {
        text = readWholeFile(path);
    } catch (const std::runtime_error& e) {
        throw SettingsFileError(std::string("settings file: ") + e.what());
    }
    try {
        return parse(text);
    } catch (const SettingsFileError& e) {
        throw SettingsFileError("settings file '" + path.string() + "': " + e.what());
    }
}

SettingsCatalog::Defaults SettingsCatalog::declaredFor(const std::string& scope) const {
    Defaults result = m_global;
    if (const auto it = m_perScope.find(scope); it != m_perScope.end()) {
        for (const auto& [name, def] : it->second) {
            // Assignment replaces a global default, where insert() would keep it: global {a: 1, b:
            // 2} with the scope's {b: 3, c: 4} gives a = 1, b = 3, c = 4.
            result[name] = def;
        }
    }
    return result;
}

std::vector<std::string> SettingsCatalog::scopesWithOwnSettings() const {
    std::vector<std::string> scopes;
    scopes.reserve(m_perScope.size());
    for (const auto& [scope, declared] : m_perScope) {
        scopes.push_back(scope);
    }
    return scopes;
}

} // namespace BrisvaneEmulator
