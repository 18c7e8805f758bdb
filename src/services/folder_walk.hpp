#pragma once
// A walk below a folder, for the search for an executable in an unpacked package: each
// entry taken by its own type (a link is a link, whatever it points at, and is never
// followed), a folder's files before its sub-folders, unreadable folders and entries passed by.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace ombrix::services {

// The first entry that is not a folder for which take(entry, type) holds.
template <typename Take>
std::optional<std::filesystem::path> first_file_below(std::filesystem::path const& root, Take take)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> stack { root };
    while (!stack.empty()) {
        auto const folder = std::move(stack.back());
        stack.pop_back();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code entry_error;
            auto const type = it->symlink_status(entry_error).type();
            if (entry_error)
                continue;
            if (type == fs::file_type::directory)
                stack.push_back(it->path());
            else if (take(*it, type))
                return it->path();
        }
    }
    return std::nullopt;
}

}
