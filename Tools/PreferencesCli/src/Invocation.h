#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace BrisvanePrefsCli {

inline constexpr const char* kToolName = "brisvane-prefs";
inline constexpr const char* kTokenEnv = "BRISVANE_PREFS_TOKEN";

// Anything else that stops the tool before or around the operation (an
// unreadable token file, say).
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { Set, Get, Clear, List };

inline bool takesKey(Command command) {
    return command != Command::List;
}

// The one operation the command line asks for, checked.
struct Invocation {
    Command command = Command::List;
    std::string key;
    std::string value;
    std::string url;
    std::string scope;
    std::string user;
    std::optional<std::string> tokenFile;
    std::optional<std::uint32_t> timeoutMs;
    bool json = false;
};

} // namespace BrisvanePrefsCli
