#include "framework/ipc/channel_message.hpp"

#include "framework/json/text.hpp"

namespace ombrix::framework {

Result<ChannelMessage> read_channel_message(std::string_view text)
{
    if (json::nesting_exceeds(text))
        return make_error(Code::invalid_argument, "malformed message: recursion limit exceeded");
    auto message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    auto const key = message.is_object() ? message.find("k") : message.end();
    auto const command = message.is_object() ? message.find("c") : message.end();
    if (!message.is_object() || key == message.end() || !key->is_string() || command == message.end() || !command->is_string())
        return make_error(Code::invalid_argument, "malformed message");
    ChannelMessage read { .key = std::move(key->get_ref<std::string&>()), .command = std::move(command->get_ref<std::string&>()) };
    if (auto const args = message.find("a"); args != message.end() && !args->is_null())
        read.args = std::move(*args);
    return read;
}

}
