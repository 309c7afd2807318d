/*
 * Keeps preferences in memory as nested maps, from scope to user to key to string value, and
 * converts them to and from a JSON state file. Reads take m_mutex shared and return copies, so
 * callers hold nothing that points into the maps; changes take it exclusively. findUser and
 * eraseUserAt take no lock and rely on the method that calls them. Saving goes through toJson,
 * loading through replaceFromJson.
 */
#include "PreferenceStore.h"

#include "FileIo.h"

#include <boost/json/serialize.hpp>

#include <mutex>
#include <system_error>

namespace BrisvaneEmulator {
namespace json = boost::json;

namespace {

// The result refers into value, which must outlive it. where opens the error message, so it names
// the place in the document.
const json::object& requireObject(const json::value& value, const std::string& where) {
    if (!value.is_object()) {
        throw StateFileError(where + " must be a JSON object");
    }
    return value.get_object();
}

// Where in a state file a user's keys are, and one of them, for messages.
std::string userOfScope(const std::string& user, const std::string& scope) {
    return "the user \"" + user + "\" of scope \"" + scope + "\"";
}

std::string valueOfKey(const std::string& key, const std::string& scope, const std::string& user) {
    return "the value of \"" + key + "\" (scope \"" + scope + "\", user \"" + user + "\")";
}

} // namespace

void PreferenceStore::set(const std::string& scope, const std::string& user, const std::string& key,
                          const std::string& value) {
    const std::unique_lock lock(m_mutex);
    // Indexing creates a missing scope or user on the way and overwrites a value the key already
    // has.
    m_scopes[scope][user][key] = value;
}

// Call with m_mutex held, and keep it while using the result: the pointer leads into m_scopes,
// where another thread's erase could remove the user. Null means the scope or the user is unknown.
// It uses find because indexing would insert, which a shared lock does not allow.
const PreferenceStore::UserPreferences* PreferenceStore::findUser(const std::string& scope,
                                                                  const std::string& user) const {
    const auto scopeIt = m_scopes.find(scope);
    if (scopeIt == m_scopes.end()) {
        return nullptr;
    }
    const auto userIt = scopeIt->second.find(user);
    return userIt == scopeIt->second.end() ? nullptr : &userIt->second;
}

std::optional<std::string> PreferenceStore::get(const std::string& scope, const std::string& user,
                                                const std::string& key) const {
    const std::shared_lock lock(m_mutex);
    const UserPreferences* preferences = findUser(scope, user);
    if (preferences == nullptr) {
        return std::nullopt;
    }
    const auto keyIt = preferences->find(key);
    if (keyIt == preferences->end()) {
        return std::nullopt;
    }
    // The copy is made before the lock is released.
    return keyIt->second;
}

// True only when the key was there. If scope "app" holds just user "ann" with the one key "theme",
// erasing it removes "ann" and then "app" as well; a second call finds no scope and returns false.
bool PreferenceStore::erase(const std::string& scope, const std::string& user, const std::string& key) {
    const std::unique_lock lock(m_mutex);
    const auto scopeIt = m_scopes.find(scope);
    if (scopeIt == m_scopes.end()) {
        return false;
    }
    const auto userIt = scopeIt->second.find(user);
    if (userIt == scopeIt->second.end() || userIt->second.erase(key) == 0) {
        return false;
    }
    if (userIt->second.empty()) {
        eraseUserAt(scopeIt, userIt);
    }
    return true;
}

// Needs the exclusive lock and two valid iterators, user being from scope's own map. Afterwards
// user is invalid, and so is scope if that was its last user.
void PreferenceStore::eraseUserAt(Scopes::iterator scope, Users::iterator user) {
    // Emptied levels go too, so that the saved state holds no empty objects.
    scope->second.erase(user);
    if (scope->second.empty()) {
        m_scopes.erase(scope);
    }
}

PreferenceStore::UserPreferences PreferenceStore::userPreferences(const std::string& scope,
                                                                  const std::string& user) const {
    const std::shared_lock lock(m_mutex);
    const UserPreferences* preferences = findUser(scope, user);
    // An unknown user gives an empty map, not an error.
    return preferences == nullptr ? UserPreferences() : *preferences;
}

// Sizes a user's preferences without copying them. bytes counts key and value text only, not JSON
// quotes or escapes: "theme" = "dark" and "size" = "12" give 2 entries and 9 + 6 = 15 bytes.
PreferenceStore::Extent PreferenceStore::userExtent(const std::string& scope, const std::string& user) const {
    const std::shared_lock lock(m_mutex);
    Extent extent;
    if (const UserPreferences* preferences = findUser(scope, user)) {
        extent.entries = preferences->size();
        for (const auto& [key, value] : *preferences) {
            extent.bytes += key.size() + value.size();
        }
    }
    return extent;
}

PreferenceStore::Scopes PreferenceStore::snapshot() const {
    const std::shared_lock lock(m_mutex);
    // Copies everything under one lock, so the result shows a single moment; writers wait for as
    // long as the copy takes.
    return m_scopes;
}

std::size_t PreferenceStore::eraseUser(const std::string& scope, const std::string& user) {
    const std::unique_lock lock(m_mutex);
    const auto scopeIt = m_scopes.find(scope);
    if (scopeIt == m_scopes.end()) {
        return 0;
    }
    const auto userIt = scopeIt->second.find(user);
    if (userIt == scopeIt->second.end()) {
        return 0;
    }
    // Counted first, because eraseUserAt destroys the map being counted.
    const std::size_t removed = userIt->second.size();
    eraseUserAt(scopeIt, userIt);
    return removed;
}

// Returns the number of keys removed, not of users: two users with 3 and 2 keys give 5.
std::size_t PreferenceStore::clear() {
    const std::unique_lock lock(m_mutex);
    std::size_t removed = 0;
    for (const auto& [scope, users] : m_scopes) {
        for (const auto& [user, preferences] : users) {
            removed += preferences.size();
        }
    }
    m_scopes.clear();
    return removed;
}

json::value PreferenceStore::toJson() const {
    json::object preferences;
    {
        // The inner block ends the lock once the maps are copied, before the document is put
        // together around them.
        const std::shared_lock lock(m_mutex);
        for (const auto& [scope, users] : m_scopes) {
            json::object usersJson;
            for (const auto& [user, keys] : users) {
                json::object keysJson;
                for (const auto& [key, value] : keys) {
                    keysJson[key] = value;
                }
                usersJson[user] = std::move(keysJson);
            }
            preferences[scope] = std::move(usersJson);
        }
    }
    json::object document;
    document["version"] = stateVersion;
    document["preferences"] = std::move(preferences);
    return document;
}

void PreferenceStore::replaceFromJson(const json::value& document) {
    const json::object& top = requireObject(document, "the state");
    const json::value* version = top.if_contains("version");
    // The type is checked before get_int64 reads it; a version held as a string or a
    // floating-point number is refused, even if it looks equal.
    if (version == nullptr || !version->is_int64() || version->get_int64() != stateVersion) {
        throw StateFileError("the state must have \"version\": " + std::to_string(stateVersion));
    }
    // Filled apart from m_scopes, so a throw halfway through the document leaves the stored
    // preferences as they were.
    Scopes scopes;
    // A document without "preferences" is accepted and empties the store; one where it is null or
    // an array is refused by requireObject.
    if (const json::value* preferences = top.if_contains("preferences")) {
        for (const auto& [scope, users] : requireObject(*preferences, "\"preferences\"")) {
            const std::string scopeName(scope);
            Users& usersOut = scopes[scopeName];
            for (const auto& [user, keys] : requireObject(users, "the scope \"" + scopeName + "\"")) {
                const std::string userName(user);
                UserPreferences& keysOut = usersOut[userName];
                for (const auto& [key, value] : requireObject(keys, userOfScope(userName, scopeName))) {
                    if (!value.is_string()) {
                        throw StateFileError(valueOfKey(std::string(key), scopeName, userName) + " must be a string");
                    }
                    keysOut[std::string(key)] = std::string(value.get_string());
                }
            }
        }
    }
    // Locked only now that every check has passed, so other threads are not held up by the
    // conversion.
    const std::unique_lock lock(m_mutex);
    m_scopes = std::move(scopes);
}

// False means there is no file and the store is unchanged; true means its whole content was
// replaced, not merged.
bool PreferenceStore::load(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // exists also returns false when the path could not be examined, and only then sets error.
        // Without this check, such a failure would pass for a missing file.
        if (error) {
            throw StateFileError("state file '" + path.string() + "': " + error.message());
        }
        return false;
    }
    std::string text;
    try {
        text = readWholeFile(path);
    } catch (const std::runtime_error& e) {
        // Rethrown as StateFileError, the type the other failures here use.
        throw StateFileError(std::string("state file: ") + e.what());
    }
    json::value document;
    try {
        document = parseJsonText(text);
    } catch (const std::exception& e) {
        throw StateFileError("state file '" + path.string() + "' is not valid JSON: " + e.what());
    }
    try {
        replaceFromJson(document);
    } catch (const StateFileError& e) {
        // Adds the path, which replaceFromJson does not know: "the state must be a JSON object"
        // becomes "state file 'prefs.json': the state must be a JSON object".
        throw StateFileError("state file '" + path.string() + "': " + e.what());
    }
    return true;
}

void PreferenceStore::save(const std::filesystem::path& path) const {
    // toJson has released the lock by the time it returns, so serializing and writing to a slow
    // disk do not block changes; those made meanwhile are not in this file.
    writeFileAtomically(path, json::serialize(toJson()) + "\n");
}

} // namespace BrisvaneEmulator
