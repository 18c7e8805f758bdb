/*
 * Describes three records as plain structs whose static fields() table pairs each JSON name with a
 * pointer to the member that holds it. The JSON layer works from that table, so a member missing
 * from it takes no part in reading or writing. The exchange input and the guard status use
 * camelCase names, while the token reply keeps snake_case.
 */
#pragma once
// Sign-in and update-guard records: the code exchange input, the token reply and the
// guard's status.

#include "framework/json/reader.hpp"
#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "src/records/record_json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::records {

// The argument `input` of `auth_exchange_code`; the command trims and checks the texts.
struct AuthExchangeCodeInput {
    std::string token_endpoint {};
    std::string client_id {};
    std::string code {};
    // PKCE text: it has to be the verifier whose challenge went out with the authorization request
    // that produced the code.
    std::string code_verifier {};
    std::string redirect_uri {};

    static constexpr std::string_view record_name = "AuthExchangeCodeInput";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("tokenEndpoint", &AuthExchangeCodeInput::token_endpoint),
            json::field("clientId", &AuthExchangeCodeInput::client_id),
            json::field("code", &AuthExchangeCodeInput::code),
            json::field("codeVerifier", &AuthExchangeCodeInput::code_verifier),
            json::field("redirectUri", &AuthExchangeCodeInput::redirect_uri),
        };
    }
};

// The token endpoint's reply, and the result of `auth_exchange_code`; snake_case both ways.
struct AuthTokenResponse {
    std::string access_token {};
    std::optional<std::string> refresh_token {};
    // A lifetime in seconds, as OAuth 2.0 defines it, not a point in time; working out the expiry
    // also needs the moment the reply arrived.
    std::optional<std::uint64_t> expires_in {};
    std::optional<std::string> token_type {};
    std::optional<std::string> id_token {};

    static constexpr std::string_view record_name = "AuthTokenResponse";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("access_token", &AuthTokenResponse::access_token),
            json::field("refresh_token", &AuthTokenResponse::refresh_token),
            json::field("expires_in", &AuthTokenResponse::expires_in),
            json::field("token_type", &AuthTokenResponse::token_type),
            json::field("id_token", &AuthTokenResponse::id_token),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

// The defaults stand for a guard with nothing recorded: no forced update and a count of 0. A
// missing last success stays none, which keeps it apart from a time stamp of 0.
struct UpdaterGuardStatus {
    bool should_force_update { false };
    std::int64_t effective_fail_count { 0 };
    std::optional<std::int64_t> last_success_at_ms {};

    static constexpr std::string_view record_name = "UpdaterGuardStatus";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("shouldForceUpdate", &UpdaterGuardStatus::should_force_update),
            json::field("effectiveFailCount", &UpdaterGuardStatus::effective_fail_count),
            json::field("lastSuccessAtMs", &UpdaterGuardStatus::last_success_at_ms),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

}
