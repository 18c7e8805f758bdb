// Sign-in: the authorize page, the token endpoint, the profile and the sign-out.
//
//   GET  /api/auth/authorize     302 to redirect_uri with a fresh code and the state (or, when
//                                the "authorize" switch holds an error, with error,
//                                error_description and the state)
//   POST /api/auth/token         checks client_id, redirect_uri and the PKCE verifier; a code
//                                works once; the reply follows the "token" switch
//   POST /api/user/get-user-info the user of the Bearer token in the envelope; 401 when unknown
//   POST /api/auth/sign-out      200 {}
//
// POST /__control/signin switches:
//   "user":      {"id", "name", "email"} the user who signs in next (a default one otherwise)
//   "authorize": {"error", "error_description"} answer the next authorize requests with an error
//   "token":     "top" (default) tokens at top level | "data" inside the envelope's data |
//                "error" 400 {"error", "error_description"} | "text" 502 plain text |
//                "not_json" 200 HTML | "utf16" 200 UTF-16LE with a byte-order mark | "hang"
//   "token_raw": {"status", "body" or "body_hex", "content_type", "location"} the token
//                endpoint's exact reply, for the reading rules
//   "profile":   "ok" (default) | "error" 500 | "envelope" code 1 | "hang"
//   "profiles":  {"<user id>": {"id", "name", "email"}} the profile of a user who never signed in
//                here (one named by an accounts token)
//   "hang_ms":   how long "hang" waits (default 120000)

#include "tools/stand_in/stand_in.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <thread>

namespace ombrix::stand_in {

namespace {

constexpr std::string_view client_id = "ombrix-desktop";

struct Grant {
    std::string challenge;
    std::string redirect_uri;
    json user;
};

std::mutex state_mutex;
json switches = json::object();
std::map<std::string, Grant> grants;
std::map<std::string, json> users;

json current_user()
{
    if (auto it = switches.find("user"); it != switches.end() && it->is_object())
        return *it;
    return { { "id", "user-1" }, { "name", "Test User" }, { "email", "test.user@example.test" } };
}

std::string base64url(unsigned char const* bytes, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += { alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63] };
    }
    if (size - i == 1) {
        unsigned const n = bytes[i] << 16;
        out += { alphabet[n >> 18], alphabet[(n >> 12) & 63] };
    } else if (size - i == 2) {
        unsigned const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += { alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63] };
    }
    return out;
}

std::string base64url(std::string_view text)
{
    return base64url(reinterpret_cast<unsigned char const*>(text.data()), text.size());
}

std::string s256(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

std::string random_text(std::string_view prefix)
{
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof bytes);
    return std::string(prefix) + base64url(bytes, sizeof bytes);
}

// An unsigned token whose payload carries the user's claims, as the page decodes it.
std::string id_token(json const& user)
{
    json const claims = { { "sub", user.value("id", "") }, { "name", user.value("name", "") }, { "email", user.value("email", "") } };
    return base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".";
}


void hang()
{
    int ms = 0;
    {
        std::lock_guard lock(state_mutex);
        ms = int_switch(switches, "hang_ms", 120'000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void authorize(httplib::Request const& request, httplib::Response& response)
{
    auto const redirect_uri = request.get_param_value("redirect_uri");
    auto const state = request.get_param_value("state");
    if (request.get_param_value("client_id") != client_id || redirect_uri.empty()
        || request.get_param_value("code_challenge_method") != "S256" || request.get_param_value("code_challenge").empty()) {
        return reply_json(response, { { "error", "invalid_request" } }, 400);
    }
    httplib::Params params;
    std::lock_guard lock(state_mutex);
    if (auto refused = switches.find("authorize"); refused != switches.end() && refused->is_object()) {
        params.emplace("error", refused->value("error", "access_denied"));
        params.emplace("error_description", refused->value("error_description", "The user denied access"));
    } else {
        auto const code = random_text("code-");
        grants[code] = { request.get_param_value("code_challenge"), redirect_uri, current_user() };
        params.emplace("code", code);
    }
    params.emplace("state", state);
    response.set_redirect(redirect_uri + "?" + httplib::detail::params_to_query_str(params), 302);
}

std::string from_hex(std::string const& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

void token(httplib::Request const& request, httplib::Response& response)
{
    std::string mode;
    json raw;
    {
        std::lock_guard lock(state_mutex);
        mode = text_switch(switches, "token", "top");
        raw = switches.value("token_raw", json());
    }
    if (raw.is_object()) {
        response.status = int_switch(raw, "status", 200);
        auto const body = raw.contains("body_hex") ? from_hex(text_switch(raw, "body_hex", "")) : text_switch(raw, "body", "");
        response.set_content(body, text_switch(raw, "content_type", "application/json"));
        if (raw.contains("location"))
            response.set_header("Location", text_switch(raw, "location", ""));
        return;
    }
    if (mode == "hang")
        hang();
    if (mode == "text") {
        response.status = 502;
        response.set_content("upstream unavailable: access_token=leaked-value please retry", "text/plain");
        return;
    }
    if (mode == "not_json") {
        response.set_content("<html><body>access_token=leaked-value</body></html>", "text/html");
        return;
    }
    json body = json::parse(request.body, nullptr, false);
    auto const field = [&](char const* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
    };
    auto const failure = [&](std::string error, std::string description) {
        reply_json(response, { { "error", std::move(error) }, { "error_description", std::move(description) } }, 400);
    };
    if (mode == "error")
        return failure("invalid_grant", "The code is not valid");
    if (field("grant_type") != "authorization_code")
        return failure("unsupported_grant_type", "grant_type must be authorization_code");
    if (field("client_id") != client_id)
        return failure("invalid_client", "unknown client");
    Grant grant;
    {
        std::lock_guard lock(state_mutex);
        auto const found = grants.find(field("code"));
        if (found == grants.end())
            return failure("invalid_grant", "unknown or used code");
        grant = found->second;
        grants.erase(found);
    }
    if (field("redirect_uri") != grant.redirect_uri)
        return failure("invalid_grant", "redirect_uri does not match");
    if (s256(field("code_verifier")) != grant.challenge)
        return failure("invalid_grant", "code_verifier does not match the challenge");

    auto const access = random_text("at-");
    grant_token(access, grant.user.value("id", ""));
    {
        std::lock_guard lock(state_mutex);
        users[grant.user.value("id", "")] = grant.user;
    }
    json const tokens = {
        { "access_token", access },
        { "refresh_token", random_text("rt-") },
        { "expires_in", 3600 },
        { "token_type", "Bearer" },
        { "id_token", id_token(grant.user) },
    };
    if (mode == "data")
        return reply_json(response, envelope(tokens));
    if (mode == "utf16") {
        std::string bytes = "\xFF\xFE";
        for (char c : tokens.dump()) {
            bytes += c;
            bytes += '\0';
        }
        // The mark wins over what the head claims.
        response.set_content(bytes, "application/json; charset=iso-8859-1");
        return;
    }
    reply_json(response, tokens);
}

void profile(httplib::Request const& request, httplib::Response& response)
{
    std::string mode;
    {
        std::lock_guard lock(state_mutex);
        mode = text_switch(switches, "profile", "ok");
    }
    if (mode == "hang")
        hang();
    if (mode == "error")
        return reply_json(response, envelope(nullptr, 1, "stand-in failure"), 500);
    if (mode == "envelope")
        return reply_json(response, envelope(nullptr, 1, "profile unavailable"));
    auto const user = bearer_user(request);
    if (!user)
        return reply_json(response, envelope(nullptr, 401, "no auth"), 401);
    std::lock_guard lock(state_mutex);
    auto const found = users.find(*user);
    auto const profiles = switches.value("profiles", json::object());
    json data = found != users.end()             ? found->second
        : profiles.is_object() && profiles.contains(*user) ? profiles[*user]
                                                           : json { { "id", *user }, { "name", *user }, { "email", "" } };
    reply_json(response, envelope(std::move(data)));
}

bool const registered = register_family({
    .name = "signin",
    .install =
        [](httplib::Server& server) {
            server.Get("/api/auth/authorize", authorize);
            server.Post("/api/auth/token", token);
            server.Post("/api/user/get-user-info", profile);
            server.Post("/api/auth/sign-out", [](httplib::Request const& request, httplib::Response& response) {
                auto const header = request.get_header_value("Authorization");
                if (header.starts_with("Bearer "))
                    revoke_token(header.substr(7));
                reply_json(response, json::object());
            });
        },
    .control =
        [](json const& posted) -> std::optional<std::string> {
            if (!posted.is_object())
                return "expected an object of switches";
            std::lock_guard lock(state_mutex);
            for (auto const& [key, value] : posted.items())
                switches[key] = value;
            return std::nullopt;
        },
    .reset =
        [] {
            std::lock_guard lock(state_mutex);
            switches = json::object();
            grants.clear();
            users.clear();
        },
});

}

}
