#pragma once
// A walk below a folder, for the search for an executable in an unpacked package: each
// entry taken by its own type (a link is a link, whatever it points at, and is never
// followed), a folder's files before its sub-folders, unreadable folders and entries passed by.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace ombrix::services {

// The first entry that is not a folder for which take(entry) holds, among those that
// rank(entry, type) ranks. Inside one folder the lower rank is tried first, then the
// listing's order; every file of a folder is tried before any of its sub-folders, and of
// several sub-folders the one listed last is searched first.
template <typename Rank, typename Take>
std::optional<std::filesystem::path> first_file_below(std::filesystem::path const& root, Rank rank, Take take)
{
    namespace fs = std::filesystem;
    struct Candidate {
        unsigned rank;
        fs::directory_entry entry;
    };
    std::vector<fs::path> stack { root };
    std::vector<Candidate> candidates;
    while (!stack.empty()) {
        auto const folder = std::move(stack.back());
        stack.pop_back();
        candidates.clear();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code entry_error;
            auto const type = it->symlink_status(entry_error).type();
            if (entry_error)
                continue;
            if (type == fs::file_type::directory)
                stack.push_back(it->path());
            else if (std::optional<unsigned> const ranked = rank(*it, type))
                candidates.push_back({ *ranked, *it });
        }
        std::ranges::stable_sort(candidates, {}, &Candidate::rank);
        for (auto const& candidate : candidates) {
            if (take(candidate.entry))
                return candidate.entry.path();
        }
    }
    return std::nullopt;
}

}
