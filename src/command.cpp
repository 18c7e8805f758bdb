#include "src/command.hpp"

namespace ombrix::detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

Result<nlohmann::json const*> find_argument(framework::Invoke const& call, std::string_view key)
{
    if (call.raw_body)
        return make_error(Code::invalid_argument, invalid_args(key, call.name,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name, key)));
    if (!call.args.is_object())
        return nullptr;
    auto const& object = call.args.get_ref<nlohmann::json::object_t const&>();
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &found->second;
}

std::string to_json_text(std::string const& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string failed_text(std::string_view command, std::exception_ptr const& exception)
{
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return fmt::format("command {} failed: {}", command, e.what());
    } catch (...) {
        return fmt::format("command {} failed", command);
    }
}

}
