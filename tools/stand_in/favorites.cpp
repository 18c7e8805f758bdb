// Favourites: each user's favourite commands with a version per item, and one change log
// whose positions are the pull cursors.
//
//   POST /api/app/favorite/commands/upsert   {device_id, items: [{id, title, description?,
//        command, created_at, updated_at, deleted_at, base_version}]}
//        -> data {accepted: [{id, version, updated_at, deleted_at, updated_by_device_id}]}
//        An item is stored when base_version is the item's current version (null for an
//        id the user does not have yet); any other base_version leaves it out of accepted.
//   POST /api/app/favorite/commands/changes  {cursor, limit}
//        -> data {changes: [...], next_cursor, has_more}: the user's changes after cursor,
//        oldest first, at most limit (1 to 500).
// Both need "Authorization: Bearer <token>" of a granted token (accounts.cpp); without one
// they answer 401 with the message "no auth".
//
// POST /__control/favorites {switches}, replacing the previous ones:
//   "status": N             both endpoints answer HTTP N with an error envelope
//   "code": N, "message": T  both endpoints answer 200 with the envelope {code N, message T}
//   "delay_ms": N           wait N ms before answering
//   "only": "upsert"|"changes"  the switches above apply to that endpoint alone
//   "next_cursor": V        changes answer with next_cursor V (any JSON) in place of theirs
//   "has_more_forever": true  changes always answer has_more true, the cursor one further
//   "malformed_entry": true   changes add an entry without id whose times are not integers
// GET /__control/favorites/state -> {users: {<user>: [stored items]}, log_size}

#include "tools/stand_in/stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix::stand_in {

namespace {

struct Change {
    std::int64_t position;
    std::string user;
    json entry;
};

std::mutex state_mutex;
std::map<std::string, std::map<std::string, json>> stored; // user -> id -> entry
std::vector<Change> change_log;
std::int64_t next_position = 1;
json active_switches = json::object();

// The failure an endpoint answers with under the current switches, if any.
bool answered_by_switches(std::string_view endpoint, json const& s, httplib::Response& response)
{
    auto const only = text_switch(s, "only", "");
    if (!only.empty() && only != endpoint)
        return false;
    if (auto const delay = int_switch(s, "delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto const status = int_switch(s, "status", 0); status > 0) {
        reply_json(response, envelope(nullptr, status, "stand-in failure"), status);
        return true;
    }
    if (s.contains("code")) {
        reply_json(response, envelope(nullptr, int_switch(s, "code", 1), text_switch(s, "message", "")));
        return true;
    }
    return false;
}

std::optional<json> body_of(httplib::Request const& request, httplib::Response& response)
{
    auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply_json(response, envelope(nullptr, 400, "bad request"), 400);
        return std::nullopt;
    }
    return body;
}

std::optional<std::string> signed_in(httplib::Request const& request, httplib::Response& response)
{
    auto user = bearer_user(request);
    if (!user)
        reply_json(response, envelope(nullptr, 401, "no auth"), 401);
    return user;
}

// A call that got past the switches, the bearer check and the body check, in that order.
struct Call {
    json switches;
    std::string user;
    json body;
};

// None when one of the checks has answered already.
std::optional<Call> admitted(std::string_view endpoint, httplib::Request const& request, httplib::Response& response)
{
    json s;
    {
        std::lock_guard lock(state_mutex);
        s = active_switches;
    }
    if (answered_by_switches(endpoint, s, response))
        return std::nullopt;
    auto user = signed_in(request, response);
    if (!user)
        return std::nullopt;
    auto body = body_of(request, response);
    if (!body)
        return std::nullopt;
    return Call { std::move(s), std::move(*user), std::move(*body) };
}

void upsert(httplib::Request const& request, httplib::Response& response)
{
    auto const call = admitted("upsert", request, response);
    if (!call)
        return;
    auto const& [switches, user, body] = *call;
    auto const device = body.value("device_id", json(nullptr));
    json accepted = json::array();
    std::lock_guard lock(state_mutex);
    auto& items = stored[user];
    for (auto const& item : body.value("items", json::array())) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string())
            continue;
        auto const id = item["id"].get<std::string>();
        auto const found = items.find(id);
        json const current = found == items.end() ? json(nullptr) : found->second["version"];
        if (item.value("base_version", json(nullptr)) != current)
            continue;
        json entry = {
            { "id", id },
            { "title", item.value("title", "") },
            { "description", item.value("description", json(nullptr)) },
            { "command", item.value("command", "") },
            { "created_at", item.value("created_at", json(0)) },
            { "updated_at", item.value("updated_at", json(0)) },
            { "deleted_at", item.value("deleted_at", json(nullptr)) },
            { "version", current.is_number_integer() ? current.get<std::int64_t>() + 1 : 1 },
            { "updated_by_device_id", device },
        };
        items[id] = entry;
        change_log.push_back({ next_position++, user, entry });
        accepted.push_back({ { "id", id }, { "version", entry["version"] }, { "updated_at", entry["updated_at"] },
            { "deleted_at", entry["deleted_at"] }, { "updated_by_device_id", device } });
    }
    reply_json(response, envelope({ { "accepted", accepted } }));
}

void changes(httplib::Request const& request, httplib::Response& response)
{
    auto const call = admitted("changes", request, response);
    if (!call)
        return;
    auto const& [switches, user, body] = *call;
    auto const cursor = body.value("cursor", json(0)).is_number_integer() ? body["cursor"].get<std::int64_t>() : 0;
    auto const limit = std::clamp<std::int64_t>(
        body.value("limit", json(200)).is_number_integer() ? body["limit"].get<std::int64_t>() : 200, 1, 500);
    json page = json::array();
    std::int64_t last = cursor;
    bool more = false;
    {
        std::lock_guard lock(state_mutex);
        for (auto const& change : change_log) {
            if (change.position <= cursor || change.user != user)
                continue;
            if (static_cast<std::int64_t>(page.size()) == limit) {
                more = true;
                break;
            }
            json entry = change.entry;
            entry["server_version"] = entry["version"];
            page.push_back(std::move(entry));
            last = change.position;
        }
    }
    if (switches.value("malformed_entry", false))
        page.push_back({ { "title", "broken" }, { "command", "c" }, { "updated_at", "soon" }, { "created_at", 1.5 } });
    json next = last;
    if (switches.value("has_more_forever", false)) {
        more = true;
        next = std::max(last, cursor) + 1;
    }
    if (switches.contains("next_cursor"))
        next = switches["next_cursor"];
    reply_json(response, envelope({ { "changes", page }, { "next_cursor", next }, { "has_more", more } }));
}

bool const registered = register_family({
    .name = "favorites",
    .install =
        [](httplib::Server& server) {
            server.Post("/api/app/favorite/commands/upsert", upsert);
            server.Post("/api/app/favorite/commands/changes", changes);
            server.Get("/__control/favorites/state", [](httplib::Request const&, httplib::Response& response) {
                std::lock_guard lock(state_mutex);
                json users = json::object();
                for (auto const& [user, items] : stored) {
                    users[user] = json::array();
                    for (auto const& [id, entry] : items)
                        users[user].push_back(entry);
                }
                reply_json(response, { { "users", users }, { "log_size", change_log.size() } });
            });
        },
    .control = [](json const& switches) -> std::optional<std::string> {
        std::lock_guard lock(state_mutex);
        active_switches = switches;
        return std::nullopt;
    },
    .reset =
        [] {
            std::lock_guard lock(state_mutex);
            stored.clear();
            change_log.clear();
            next_position = 1;
            active_switches = json::object();
        },
});

}

}
