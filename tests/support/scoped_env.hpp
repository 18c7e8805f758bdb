#pragma once
// An environment variable set for one scope: a test that fails half-way still puts the old
// value back.

#include <cstdlib>
#include <optional>
#include <string>

namespace ombrix::tests {

// Sets (or, with none, unsets) a variable and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(char const* name, std::optional<std::string> const& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        apply(value);
    }
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    void apply(std::optional<std::string> const& value)
    {
        if (value)
            ::setenv(m_name, value->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

    char const* m_name;
    std::optional<std::string> m_old;
};

}
