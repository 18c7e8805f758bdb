#pragma once
// What the page posts on the command channel: {"k": key, "c": command, "a": arguments}.

#include "platform/error.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix::framework {

struct ChannelMessage {
    std::string key;
    std::string command;
    // An object unless the page sent something else; absent or null becomes {}.
    nlohmann::json args = nlohmann::json::object();
};

// Refuses, with "malformed message" and the reason, anything but that object, and any
// message nested deeper than the strict reader allows, before a value of it is built.
Result<ChannelMessage> read_channel_message(std::string_view text);

}
