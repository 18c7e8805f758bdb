#pragma once
// The shared part of the loopback stand-in of the maker's server: endpoint families
// register themselves, the core serves them with CORS for the page and a control API.

#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::stand_in {

using nlohmann::json;

// One endpoint family (catalogue, sign-in, favourites, releases ...).
struct Family {
    std::string name;
    // Adds the family's routes.
    std::function<void(httplib::Server&)> install;
    // Applies switches posted to /__control/<name>; the error text when they are refused.
    std::function<std::optional<std::string>(json const& switches)> control;
    // Back to the state of a fresh start.
    std::function<void()> reset;
};

// For a static initialiser in the family's own source:
//   static bool const registered = ombrix::stand_in::register_family({ ... });
bool register_family(Family family);

// A JSON reply.
void reply_json(httplib::Response& response, json const& body, int status = 200);
// The server's envelope {code, message, data}.
json envelope(json data, int code = 0, std::string message = "success");

// Switch readers: the value under key when it has the type, else fallback.
int int_switch(json const& switches, std::string_view key, int fallback);
std::string text_switch(json const& switches, std::string_view key, std::string fallback);

// Accounts (accounts.cpp): which user an access token belongs to. The sign-in family grants
// tokens; families that serve a signed-in user ask for the user of a request's
// "Authorization: Bearer <token>". POST /__control/accounts {"tokens": {"<token>": "<user>"}}
// grants tokens directly, for tests that need a signed-in user without signing in.
void grant_token(std::string token, std::string user);
void revoke_token(std::string const& token);
std::optional<std::string> bearer_user(httplib::Request const& request);

}
