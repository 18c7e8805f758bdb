#pragma once
// The last step of the desktop sign-in: one POST of the authorization code and its PKCE
// verifier to the token endpoint, and the reading of the token reply.

#include "platform/error.hpp"
#include "src/records/auth_records.hpp"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::services {

struct TokenExchangeOptions {
    // A dead server must not leave the sign-in dialog waiting for ever.
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(15) };
    std::chrono::milliseconds total_timeout { std::chrono::seconds(60) };
    // A token reply is a few hundred bytes; a larger one fails the exchange unread.
    std::uint64_t body_cap { 1024 * 1024 };
    // Called with the reply's shape line before the record is read.
    std::function<void(std::string const&)> log_shape {};
};

// Blocking: run it on the blocking pool. The error's message is the system's own text.
Result<records::AuthTokenResponse> exchange_code(records::AuthExchangeCodeInput input, TokenExchangeOptions const& options);

// "object{a,b,data:object{c}}": member names only, never a value.
std::string describe_token_response_shape(nlohmann::json const& response);

// An error body fit for a message: the values of token-bearing members blanked (quoted or
// not, percent-encoded or JSON-escaped), then cut to about 300 characters.
std::string redact_error_body(std::string_view body);

}
