#include "platform/sandbox.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform::sandbox {

namespace {

struct Check {
    std::mutex mutex;
    std::optional<std::filesystem::path> tool_override;
    std::optional<std::filesystem::path> tool;
    // Made: the result of the try; none while it has not been made.
    std::optional<std::optional<std::string>> result;
    bool reported { false };
};

Check& check()
{
    static auto* state = new Check;
    return *state;
}

std::filesystem::path find_tool()
{
    char const* path = std::getenv("PATH");
    for (auto const folder : path_search_folders(path ? path : "/usr/local/bin:/usr/bin:/bin")) {
        auto candidate = std::filesystem::path(folder) / "bwrap";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "/usr/bin/bwrap";
}

// The namespaces a task gets, around a program that does nothing: what refuses them here
// refuses them for every task.
std::optional<std::string> try_tool(std::filesystem::path const& tool)
{
    auto ran = run_to_completion({
        .program = tool.string(),
        .args = { "--dev-bind", "/", "/", "--proc", "/proc", "--unshare-pid", "--die-with-parent", "--", "/bin/true" },
        .time_limit = std::chrono::milliseconds(10'000),
        .lifetime = SpawnOptions::Lifetime::tied,
    });
    if (!ran)
        return fmt::format("{} cannot be started: {}", tool.string(), ran.error().message);
    if (ran->status.success())
        return std::nullopt;
    auto said = ran->err;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    if (auto const last = said.rfind('\n'); last != std::string::npos)
        said.erase(0, last + 1);
    return fmt::format("{} cannot make namespaces ({}){}{}", tool.string(), ran->status.text(), said.empty() ? "" : ": ", said);
}

// Made once, on the first call; later calls wait for it.
Check& checked()
{
    auto& state = check();
    std::lock_guard lock(state.mutex);
    if (!state.result) {
        state.tool = state.tool_override.value_or(find_tool());
        state.result = try_tool(*state.tool);
    }
    return state;
}

bool is_under(std::string_view path, std::string_view folder)
{
    if (folder == "/")
        return true;
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// Under one of the folders of a set, by a lookup of each folder above it.
bool covered(std::set<std::string> const& folders, std::string const& path)
{
    for (std::filesystem::path at = path;; at = at.parent_path()) {
        if (folders.contains(at.string()))
            return true;
        if (at == at.parent_path())
            return false;
    }
}

std::optional<std::string> real_path(std::filesystem::path const& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return std::nullopt;
    return std::string(resolved);
}

}

std::optional<std::string> unavailable()
{
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return *state.result;
}

std::optional<std::string> take_report()
{
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    if (!*state.result || state.reported)
        return std::nullopt;
    state.reported = true;
    return *state.result;
}

std::filesystem::path tool()
{
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return *state.tool;
}

Binds bind_arguments(std::vector<std::filesystem::path> const& read_only, std::vector<std::filesystem::path> const& writable,
    std::vector<std::filesystem::path> const& hidden, std::vector<std::filesystem::path> const& resolved_already)
{
    // Each resolved path with the place it was first given at: its rank for the budget.
    std::map<std::string, std::size_t> folders;
    std::map<std::string, std::size_t> files;
    std::size_t rank = 0;
    auto const given = read_only.size();
    for (std::size_t at = 0; at < given + resolved_already.size(); ++at) {
        ++rank;
        std::optional<std::string> resolved;
        if (at < given) {
            resolved = real_path(read_only[at]);
        } else {
            // Made a link since it was resolved: taken as any other path.
            auto const& path = resolved_already[at - given];
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0)
                resolved = S_ISLNK(link.st_mode) ? real_path(path) : std::optional(path.string());
        }
        if (!resolved)
            continue;
        struct stat info {};
        if (::stat(resolved->c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            folders.emplace(std::move(*resolved), rank);
        else if (S_ISREG(info.st_mode))
            files.emplace(std::move(*resolved), rank);
    }
    std::vector<std::string> open_folders;
    for (auto const& folder : writable) {
        std::error_code error;
        auto resolved = std::filesystem::weakly_canonical(folder, error);
        open_folders.push_back(error ? folder.lexically_normal().string() : resolved.string());
    }
    std::set<std::string> folder_set;
    for (auto const& [folder, first] : folders)
        folder_set.insert(folder);

    std::map<std::string, std::pair<std::size_t, std::size_t>> per_folder; // count, best rank
    for (auto const& [file, first] : files)
        if (!covered(folder_set, file)) {
            auto& entry = per_folder.try_emplace(std::filesystem::path(file).parent_path().string(), 0, first).first->second;
            ++entry.first;
            entry.second = std::min(entry.second, first);
        }
    for (auto const& [folder, entry] : per_folder) {
        bool const written_in = std::ranges::any_of(open_folders, [&](auto const& open) { return is_under(open, folder); });
        if (entry.first >= folder_bind_threshold && !written_in) {
            folders.emplace(folder, entry.second);
            folder_set.insert(folder);
        }
    }

    struct Bind {
        std::size_t rank;
        std::string path;
        bool folder;
    };
    std::vector<Bind> binds;
    for (auto const& [folder, first] : folders) {
        auto const parent = std::filesystem::path(folder).parent_path();
        if (folder == "/" || !covered(folder_set, parent.string()))
            binds.push_back({ first, folder, true });
    }
    for (auto const& [file, first] : files)
        if (!covered(folder_set, file))
            binds.push_back({ first, file, false });
    std::ranges::stable_sort(binds, {}, &Bind::rank);
    if (binds.size() > bind_budget)
        binds.resize(bind_budget);

    Binds made;
    std::set<std::string> kept_folders;
    for (auto const& bind : binds)
        if (bind.folder)
            kept_folders.insert(bind.path);
    for (auto const& [file, first] : files)
        ++(covered(kept_folders, file) ? made.files_in_folders : made.left);
    made.left -= std::ranges::count_if(binds, [](Bind const& bind) { return !bind.folder; });
    // Folders first, so a file bind never lands under a folder bound after it.
    std::ranges::stable_sort(binds, [](Bind const& a, Bind const& b) { return a.folder != b.folder ? a.folder : a.path < b.path; });
    made.arguments.reserve(3 * binds.size() + 3 * hidden.size());
    for (auto const& bind : binds) {
        ++(bind.folder ? made.folders : made.files);
        made.arguments.insert(made.arguments.end(), { "--ro-bind-try", bind.path, bind.path });
    }
    for (auto const& folder : hidden) {
        auto resolved = real_path(folder);
        struct stat info {};
        if (!resolved || ::stat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        made.arguments.insert(made.arguments.end(), { "--tmpfs", *resolved, "--remount-ro", *resolved });
    }
    return made;
}

namespace testing {

void use_tool(std::filesystem::path tool)
{
    auto& state = check();
    std::lock_guard lock(state.mutex);
    state.tool_override = std::move(tool);
    state.result.reset();
    state.reported = false;
}

void reset()
{
    auto& state = check();
    std::lock_guard lock(state.mutex);
    state.tool_override.reset();
    state.result.reset();
    state.reported = false;
}

}

}
