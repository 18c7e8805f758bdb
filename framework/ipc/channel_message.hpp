#pragma once
// What the channel posts: the key, one space, then the page's request {"c": command, "a": arguments}.

#include "platform/error.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix::framework {

struct ChannelMessage {
    // Points into the text that was read.
    std::string_view key;
    std::string command;
    // An object unless the page sent something else; absent or null becomes {}.
    nlohmann::json args = nlohmann::json::object();
};

// Refuses, with "malformed message" and the reason, anything but that form, and any request
// nested deeper than the strict reader allows, before a value of it is built.
Result<ChannelMessage> read_channel_message(std::string_view text);

}
