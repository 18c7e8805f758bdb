/*
 * Both functions give Code::io whatever the cause: even ENOENT comes out as io, not as not_found.
 */
#include "platform/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace ombrix {

Error from_errno(std::string_view operation, int error_number)
{
    return Error { Code::io, fmt::format("{}: {}", operation, std::strerror(error_number)) };
}

Error from_error_code(std::string_view operation, std::error_code const& error)
{
    return Error { Code::io, fmt::format("{}: {}", operation, error.message()) };
}

}
