// Accounts: access tokens and the users they belong to (see stand_in.hpp).

#include "tools/stand_in/stand_in.hpp"

#include <map>
#include <mutex>

namespace ombrix::stand_in {

namespace {

// Guards tokens, since the server handles requests on several threads.
std::mutex tokens_mutex;
// Token to user id; std::less<> lets find take a string_view without building a string.
std::map<std::string, std::string, std::less<>> tokens;

bool const registered = register_family({
    .name = "accounts",
    .install = [](httplib::Server&) {},
    .control = [](json const& switches) -> std::optional<std::string> {
        auto const granted = switches.find("tokens");
        if (granted == switches.end() || !granted->is_object())
            return "expected {\"tokens\": {\"<token>\": \"<user>\"}}";
        // Every pair is checked before the first grant, so a refused post changes nothing.
        for (auto const& [token, user] : granted->items()) {
            if (!user.is_string() || token.empty())
                return "each token maps to a user id text";
        }
        // Adds to the tokens already granted. grant_token locks tokens_mutex itself, so holding it
        // here would deadlock.
        for (auto const& [token, user] : granted->items())
            grant_token(token, user.get<std::string>());
        return std::nullopt;
    },
    .reset = [] {
        std::lock_guard lock(tokens_mutex);
        tokens.clear();
    },
});

}

void grant_token(std::string token, std::string user)
{
    std::lock_guard lock(tokens_mutex);
    // Granting a known token again moves it to the new user.
    tokens.insert_or_assign(std::move(token), std::move(user));
}

void revoke_token(std::string const& token)
{
    std::lock_guard lock(tokens_mutex);
    tokens.erase(token);
}

std::optional<std::string> bearer_user(httplib::Request const& request)
{
    auto const header = request.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The match is exact: "Bearer abc" looks up "abc", while "bearer abc" or a missing header
    // yields no user.
    if (!std::string_view(header).starts_with(prefix))
        return std::nullopt;
    std::lock_guard lock(tokens_mutex);
    auto const found = tokens.find(std::string_view(header).substr(prefix.size()));
    if (found == tokens.end())
        return std::nullopt;
    // Copied before the lock is released, as a revoke could then destroy the entry.
    return found->second;
}

}
