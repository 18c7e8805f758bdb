#include "src/task/ffmpeg_arguments.hpp"

#include <algorithm>

namespace ombrix::task {

namespace {

// Generated from web/src/lib/ffmpegValuelessOptions.json, sorted as the list is.
constexpr std::string_view valueless_options[] = {
#include "ffmpeg_valueless_options.inc"
};

}

bool is_valueless_option(std::string_view token)
{
    if (token.size() < 2 || token.front() != '-')
        return false;
    // FFmpeg looks an option up by its name up to the stream specifier.
    token = token.substr(0, token.find(':'));
    return std::find(std::begin(valueless_options), std::end(valueless_options), token) != std::end(valueless_options);
}

bool takes_value(std::string_view token)
{
    return token.size() > 1 && token.front() == '-' && !is_valueless_option(token);
}

ArgumentRoles argument_roles(std::vector<std::string> const& args)
{
    ArgumentRoles roles;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        if (arg.size() > 1 && arg.front() == '-') {
            if (!takes_value(arg) || i + 1 == args.size())
                continue;
            auto const& value = args[++i];
            (arg == "-i" ? roles.inputs : roles.option_values).push_back(value);
            continue;
        }
        if (arg != "-")
            roles.outputs.push_back(arg);
    }
    return roles;
}

}
