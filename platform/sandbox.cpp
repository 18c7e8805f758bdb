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
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform::sandbox {

namespace {

std::mutex protected_mutex;
std::vector<std::filesystem::path> protected_list;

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

void set_protected(std::vector<std::filesystem::path> paths)
{
    std::lock_guard lock(protected_mutex);
    protected_list = std::move(paths);
}

std::vector<std::filesystem::path> protected_paths()
{
    std::lock_guard lock(protected_mutex);
    return protected_list;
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

Result<std::vector<std::string>> bind_arguments(
    std::vector<std::filesystem::path> const& read_only, std::vector<std::filesystem::path> const& writable)
{
    std::set<std::string> folders;
    std::set<std::string> files;
    for (auto const& path : read_only) {
        auto resolved = real_path(path);
        if (!resolved)
            continue;
        struct stat info {};
        if (::stat(resolved->c_str(), &info) != 0)
            continue;
        (S_ISDIR(info.st_mode) ? folders : files).insert(std::move(*resolved));
    }
    std::vector<std::string> open_folders;
    for (auto const& folder : writable) {
        std::error_code error;
        auto resolved = std::filesystem::weakly_canonical(folder, error);
        open_folders.push_back(error ? folder.lexically_normal().string() : resolved.string());
    }

    std::map<std::string, std::size_t> per_folder;
    for (auto const& file : files)
        if (!covered(folders, file))
            ++per_folder[std::filesystem::path(file).parent_path().string()];
    for (auto const& [folder, count] : per_folder) {
        bool const written_in = std::ranges::any_of(open_folders, [&](auto const& open) { return is_under(open, folder); });
        if (count >= folder_bind_threshold && !written_in)
            folders.insert(folder);
    }

    std::vector<std::string> kept_folders;
    for (auto const& folder : folders) {
        auto const parent = std::filesystem::path(folder).parent_path();
        if (folder == "/" || !covered(folders, parent.string()))
            kept_folders.push_back(folder);
    }
    std::vector<std::string> kept_files;
    for (auto const& file : files)
        if (!covered(folders, file))
            kept_files.push_back(file);

    if (kept_folders.size() + kept_files.size() > bind_limit) {
        auto const most = std::ranges::max_element(per_folder, {}, [](auto const& entry) { return entry.second; });
        return make_error(Code::invalid_argument,
            fmt::format("{} files in {} would be protected one by one beside the task's output, more than the {} a start takes",
                most->second, most->first, bind_limit));
    }
    std::vector<std::string> arguments;
    arguments.reserve(3 * (kept_folders.size() + kept_files.size()));
    for (auto const* list : { &kept_folders, &kept_files }) {
        for (auto const& path : *list) {
            arguments.push_back("--ro-bind-try");
            arguments.push_back(path);
            arguments.push_back(path);
        }
    }
    return arguments;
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
