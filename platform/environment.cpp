/*
 * Names set here go into a mutex-guarded list, and a child's environment is environ less the
 * entries whose name is on it.
 */
#include "platform/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace ombrix::platform {

namespace {

struct OwnVariables {
    std::mutex lock;
    std::vector<std::string> names;
};

OwnVariables& own()
{
    static OwnVariables variables;
    return variables;
}

}

void set_for_this_process(std::string const& name, std::string const& value)
{
    if (std::getenv(name.c_str()))
        return;
    auto& variables = own();
    std::scoped_lock guard(variables.lock);
    // Listed only once setenv succeeds; a repeated name returns above, so it is not listed twice.
    if (::setenv(name.c_str(), value.c_str(), 0) == 0)
        variables.names.push_back(name);
}

std::vector<std::string> child_environment()
{
    auto& variables = own();
    std::scoped_lock guard(variables.lock);
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view const text(*entry);
        // Without a '=', find gives npos and the whole entry counts as the name.
        auto const name = text.substr(0, text.find('='));
        if (std::ranges::find(variables.names, name) == variables.names.end())
            entries.emplace_back(text);
    }
    return entries;
}

}
