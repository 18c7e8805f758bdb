/*
 * Decides whether a program start carries a link for this application. process_args splits the
 * command line and deep_link_from_args accepts it only as program path plus one URL of a listed
 * scheme.
 */
#include "framework/plugins/deep_link.hpp"

#include "platform/ascii.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace ombrix::framework {

namespace {

// "scheme:rest" with a well-formed scheme, something after it and no control characters
// or spaces.
std::optional<std::string> url_scheme(std::string const& text)
{
    // A bare "app:" is refused here, as is "app:a b", since a space is 0x20.
    if (text.ends_with(':') || std::ranges::any_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return std::nullopt;
    return platform::url_scheme(text);
}

}

std::optional<std::vector<std::string>> deep_link_from_args(std::vector<std::string> const& args, std::vector<std::string> const& schemes)
{
    if (args.size() != 2)
        return std::nullopt;
    auto scheme = url_scheme(args[1]);
    if (!scheme)
        return std::nullopt;
    // Only the configured name is lowered, so the match needs a scheme already in lower case.
    bool ours = std::ranges::any_of(schemes, [&](auto const& s) { return platform::ascii_lower(s) == *scheme; });
    if (!ours)
        return std::nullopt;
    return std::vector<std::string> { args[1] };
}

std::vector<std::string> process_args()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        // The last argument may lack its terminating NUL.
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}
