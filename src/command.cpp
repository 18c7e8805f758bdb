/*
 * Turns a command's failure into the text the page receives, finds arguments in an incoming call,
 * and writes values as compact JSON.
 */
#include "src/command.hpp"

namespace ombrix {

// A cancelled "stopped" becomes "[CANCELLED] stopped"; codes other than cancelled and unsupported
// add no prefix.
std::string page_failure_text(Error error)
{
    std::string_view code;
    if (error.code == Code::cancelled)
        code = "CANCELLED";
    else if (error.code == Code::unsupported)
        code = "UNSUPPORTED";
    // A text already coded, or one the page's reading of the code cannot span, goes as it is.
    if (code.empty() || error.message.starts_with('[') || error.message.find_first_of("\r\n") != std::string::npos)
        return std::move(error.message);
    return fmt::format("[{}] {}", code, error.message);
}

}

namespace ombrix::detail {

Result<nlohmann::json const*> find_argument(framework::Invoke const& call, std::string_view key)
{
    if (call.raw_body)
        return std::unexpected(framework::invalid_args(key, call.name,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name, key)));
    if (!call.args.is_object())
        return nullptr;
    auto const& object = call.args.get_ref<nlohmann::json::object_t const&>();
    auto found = object.find(std::string(key));
    // Null means the key is absent, while a JSON null gives a real pointer. The pointer leads into
    // call.args and must not outlive it.
    return found == object.end() ? nullptr : &found->second;
}

std::string to_json_text(std::string const& text)
{
    // With replace, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}
