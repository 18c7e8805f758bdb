/*
 * Wraps an inner fault so that its text names both the parameter and the command.
 */
#include "framework/json/arguments.hpp"

namespace ombrix::json {

std::unexpected<Error> invalid_args(Arguments const& call, std::string_view key, std::string_view inner)
{
    return make_error(Code::invalid_argument, fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, inner));
}

}
