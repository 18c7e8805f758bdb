/*
 * Turns words of a command line into paths: program_file searches PATH for a bare command and
 * hands one with a slash to local_path, which does not check that the file exists.
 */
#include "src/task/output_guard.hpp"

#include "platform/paths.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <cstdlib>
#include <unistd.h>

namespace ombrix::task {

std::optional<std::filesystem::path> program_file(std::string_view command)
{
    if (command.empty())
        return std::nullopt;
    if (command.find('/') != std::string_view::npos)
        return local_path(command, std::nullopt);
    char const* path = std::getenv("PATH");
    for (auto folder : platform::path_search_folders(path ? path : ""))
        if (auto candidate = std::filesystem::path(folder) / command; ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return std::nullopt;
}

std::optional<std::filesystem::path> local_path(std::string_view text, std::optional<std::string> const& base)
{
    // With base /w, both "file:a.mp4" and "a.mp4" give /w/a.mp4; a bare "file:" leaves nothing and
    // names no file.
    if (text.starts_with("file:"))
        text.remove_prefix(5);
    else if (has_protocol(text))
        return std::nullopt;
    if (text.empty() || text == "-")
        return std::nullopt;
    std::filesystem::path path(text);
    if (path.is_relative()) {
        std::error_code error;
        path = base ? std::filesystem::path(*base) / path : std::filesystem::absolute(path, error);
        // Only the call to absolute can set this; with a base it stays clear.
        if (error)
            return std::nullopt;
    }
    return path;
}

}
