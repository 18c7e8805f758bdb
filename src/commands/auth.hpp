#pragma once
// Sign-in commands: the authorization-code exchange, and the page's door to the protected
// credential store, limited to the sign-in store's own keys.

#include "platform/error.hpp"
#include "src/records/auth_records.hpp"

#include <array>
#include <asio.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace ombrix::commands {

asio::awaitable<Result<records::AuthTokenResponse>> auth_exchange_code(records::AuthExchangeCodeInput input);

// The only keys the page may read or write in the credential store.
inline constexpr std::array<std::string_view, 7> desktop_auth_keys = {
    "auth:desktop:oauth:state",
    "auth:desktop:oauth:pkce_verifier",
    "auth:desktop:oauth:started_at",
    "auth:desktop:access_token",
    "auth:desktop:refresh_token",
    "auth:desktop:expires_at",
    "auth:desktop:id_token",
};

// {"<key>": "<value>"} for every sign-in key that holds a value.
asio::awaitable<Result<nlohmann::json>> auth_store_load();
asio::awaitable<Result<std::monostate>> auth_store_set(std::string key, std::string value);
asio::awaitable<Result<std::monostate>> auth_store_remove(std::string key);

}
