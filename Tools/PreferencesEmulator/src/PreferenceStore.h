#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace BrisvaneEmulator {

// A state file that cannot be used: unreadable, not JSON, or not of the
// expected shape. The message names the file and what is wrong.
class StateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The preferences of every scope and user, kept in memory: scope -> user ->
// key -> value. Safe to use from many threads at once; readers share a lock,
// writers take it alone. Texts are only ever used as map keys and values.
class PreferenceStore {
public:
    using UserPreferences = std::map<std::string, std::string>;
    using Users = std::map<std::string, UserPreferences>;
    using Scopes = std::map<std::string, Users>;

    static constexpr int stateVersion = 1;

    void set(const std::string& scope, const std::string& user, const std::string& key, const std::string& value);
    std::optional<std::string> get(const std::string& scope, const std::string& user, const std::string& key) const;
    // False when the preference was not set.
    bool erase(const std::string& scope, const std::string& user, const std::string& key);
    // A copy of everything one user has set in one scope, ordered by key.
    UserPreferences userPreferences(const std::string& scope, const std::string& user) const;
    // How many preferences one user has set in one scope, and the bytes of
    // their keys and values together, without copying them.
    struct Extent {
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };
    Extent userExtent(const std::string& scope, const std::string& user) const;
    // A copy of everything, for showing it whole at one moment.
    Scopes snapshot() const;
    // Removes everything one user has set in one scope; returns how many
    // preferences that was.
    std::size_t eraseUser(const std::string& scope, const std::string& user);
    // Removes every preference; returns how many there were.
    std::size_t clear();

    // {"version": 1, "preferences": {scope: {user: {key: value}}}}
    boost::json::value toJson() const;
    // Replaces the whole content. Throws StateFileError (without a file name)
    // when the document is not of that shape; the store is then unchanged.
    void replaceFromJson(const boost::json::value& document);

    // Loads the state file when it exists and returns whether it did; a missing
    // file leaves the store empty. Throws StateFileError for a file that exists
    // but cannot be used.
    bool load(const std::filesystem::path& path);
    // Writes the state file atomically. Throws std::runtime_error on failure.
    void save(const std::filesystem::path& path) const;

private:
    // What one user has set in one scope, or null; the caller holds the lock.
    const UserPreferences* findUser(const std::string& scope, const std::string& user) const;
    // Removes one user's entry of one scope; the caller holds the lock alone.
    void eraseUserAt(Scopes::iterator scope, Users::iterator user);

    mutable std::shared_mutex m_mutex;
    Scopes m_scopes;
};

} // namespace BrisvaneEmulator
