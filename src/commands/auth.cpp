/*
 * Runs the sign-in work through join_blocking, so that the token exchange and the credential store
 * calls do not run in the coroutine itself. Each command packs its input into a job, awaits it and
 * returns its result. Keys from the page pass check_key before the store is touched; loading walks
 * the fixed key list instead.
 */
#include "src/commands/auth.hpp"

#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/secret_store.hpp"
#include "src/records/log_targets.hpp"
#include "src/services/token_exchange.hpp"

#include <algorithm>

namespace ombrix::commands {

namespace {

Result<void> check_key(std::string const& key)
{
    // Whole keys are compared, so sharing the "auth:desktop:" prefix is not enough.
    if (std::ranges::find(desktop_auth_keys, key) == desktop_auth_keys.end())
        return make_error(Code::invalid_argument, "not a sign-in store key: " + key);
    return {};
}

}

asio::awaitable<Result<records::AuthTokenResponse>> auth_exchange_code(records::AuthExchangeCodeInput input)
{
    // Named locals: g++ 12 destroys a capturing temporary inside a co_await twice.
    auto work = [input = std::move(input)]() mutable {
        services::TokenExchangeOptions options;
        options.log_shape = [](std::string const& line) { log::info(records::commands_log_target, "{}", line); };
        return services::exchange_code(std::move(input), options);
    };
    auto result = co_await framework::join_blocking("auth_exchange_code", std::move(work));
    co_return result;
}

asio::awaitable<Result<nlohmann::json>> auth_store_load()
{
    // This job captures nothing, so it can be written in place, unlike the named ones.
    auto result = co_await framework::join_blocking("auth_store_load", []() -> Result<nlohmann::json> {
        auto entries = nlohmann::json::object();
        for (auto const key : desktop_auth_keys) {
            auto value = platform::secret_lookup(key);
            // Two layers: an error ends the load and drops what was gathered, while an empty
            // optional only leaves that key out of the object.
            if (!value)
                return std::unexpected(std::move(value).error());
            if (*value)
                entries[std::string(key)] = std::move(**value);
        }
        return entries;
    });
    co_return result;
}

asio::awaitable<Result<std::monostate>> auth_store_set(std::string key, std::string value)
{
    auto work = [key = std::move(key), value = std::move(value)]() -> Result<std::monostate> {
        // An unknown key ends the job here, before anything is written.
        TRY_VOID(check_key(key));
        TRY_VOID(platform::secret_store(key, value, "Ombrix sign-in: " + key));
        return std::monostate {};
    };
    auto result = co_await framework::join_blocking("auth_store_set", std::move(work));
    co_return result;
}

asio::awaitable<Result<std::monostate>> auth_store_remove(std::string key)
{
    auto work = [key = std::move(key)]() -> Result<std::monostate> {
        TRY_VOID(check_key(key));
        TRY_VOID(platform::secret_clear(key));
        return std::monostate {};
    };
    auto result = co_await framework::join_blocking("auth_store_remove", std::move(work));
    co_return result;
}

}
