/*
 * Finds a row's argument values in the call's JSON and turns results back into JSON text, for the
 * read_param and answer templates.
 */
#include "framework/ipc/command_row.hpp"

namespace ombrix::framework::detail {

Result<nlohmann::json const*> find_argument(CallArgs const& from, std::string_view key)
{
    // Tested before the lookup, so even an optional parameter fails on a bytes payload instead of
    // reading as absent.
    if (from.call.raw_body)
        return std::unexpected(invalid_args(key, from.command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", from.command, key)));
    if (!from.args.is_object())
        return nullptr;
    // The pointer returned leads into from.args and is good only while that object lives
    // unchanged.
    auto const& object = from.args.get_ref<nlohmann::json::object_t const&>();
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &found->second;
}

Result<nlohmann::json> find_object(CallArgs const& from, std::string_view key)
{
    auto const* value = TRY(find_argument(from, key));
    if (!value || value->is_null())
        return nlohmann::json::object();
    if (!value->is_object())
        return std::unexpected(invalid_args(key, from.command, fmt::format("invalid type: {}, expected a map", json::detail::found(*value))));
    return *value;
}

std::string to_json_text(std::string const& text)
{
    // With replace, invalid UTF-8 becomes the replacement character; the default handler would
    // throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}
