/*
 * Splits a posted text into key, command and arguments, refusing it at the first check that fails:
 * `k1 {"c":"open","a":{"id":7}}` gives k1, open and {"id":7}. The key is only cut off here, not
 * compared with anything.
 */
#include "framework/ipc/channel_message.hpp"

#include "framework/json/text.hpp"

namespace ombrix::framework {

Result<ChannelMessage> read_channel_message(std::string_view text)
{
    // The key is plain text ahead of the request, so that checking it costs no parsing.
    auto const space = text.find(' ');
    if (space == std::string_view::npos)
        return make_error(Code::invalid_argument, "malformed message");
    auto const request = text.substr(space + 1);
    if (json::nesting_exceeds(request))
        return make_error(Code::invalid_argument, "malformed message: recursion limit exceeded");
    // With exceptions off, a syntax error gives a discarded value, which is not an object and so
    // is refused below.
    auto message = nlohmann::json::parse(request.begin(), request.end(), nullptr, false);
    auto const command = message.is_object() ? message.find("c") : message.end();
    if (!message.is_object() || command == message.end() || !command->is_string())
        return make_error(Code::invalid_argument, "malformed message");
    ChannelMessage read { .key = text.substr(0, space), .command = std::move(command->get_ref<std::string&>()) };
    if (auto const args = message.find("a"); args != message.end() && !args->is_null())
        read.args = std::move(*args);
    return read;
}

}
