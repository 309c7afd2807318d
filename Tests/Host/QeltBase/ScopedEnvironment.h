/*
 * Saves the variable's old value and puts it back on destruction, so objects sharing a name must
 * end in reverse order.
 */
#pragma once

#ifndef _WIN32
#include <cstdlib>
#include <optional>
#include <string>

namespace Qelt {

// Sets an environment variable for the lifetime of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name) {
        if (const char* previous = std::getenv(name)) {
            m_previous = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (m_previous) {
            ::setenv(m_name, m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ScopedEnvironment(ScopedEnvironment&&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment&&) = delete;

private:
    // Not a copy: the name must outlive the object, since the destructor reads it.
    const char* m_name;
    // Empty if the variable was unset, as distinct from set to "".
    std::optional<std::string> m_previous;
};

} // namespace Qelt
#endif
