#include "platform/sandbox.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <array>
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
        .args = [] {
            auto words = arguments({}, {});
            words.insert(words.end(), { "--", "/bin/true" });
            return words;
        }(),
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

namespace {

bool at_or_below(std::string_view text, std::string_view root)
{
    return text.starts_with(root) && (text.size() == root.size() || text[root.size()] == '/');
}

constexpr std::string_view shared_memory = "/dev/shm";

}

bool made_by_the_sandbox(std::filesystem::path const& path)
{
    auto const& text = path.native();
    return (at_or_below(text, "/dev") && !at_or_below(text, shared_memory)) || at_or_below(text, "/proc");
}

std::filesystem::path writable_folder(std::filesystem::path const& folder)
{
    // Walked up as written, never folded lexically: past a folder that is not there, ".." leads
    // the kernel nowhere ("missing/../../x" is no path into the folder above).
    auto at = folder;
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(at.c_str(), resolved)) {
            struct stat info {};
            if (::stat(resolved, &info) == 0 && S_ISDIR(info.st_mode))
                return resolved;
        }
        if (at == at.parent_path() || at.empty())
            return "/";
        at = at.parent_path();
    }
}

std::vector<std::string> arguments(std::vector<std::filesystem::path> const& writable, std::vector<std::filesystem::path> const& hidden)
{
    // A /proc of its own: the host's would lead, through any process of ours outside
    // (/proc/<pid>/root, /cwd, /fd), to the mounts as they are without the binds.
    std::vector<std::string> words { "--ro-bind", "/", "/" };
    std::set<std::string> folders;
    std::set<std::string> in_shared_memory;
    for (auto const& folder : writable)
        if (auto resolved = writable_folder(folder); !made_by_the_sandbox(resolved))
            (at_or_below(resolved.native(), shared_memory) ? in_shared_memory : folders).insert(resolved.string());
    // A folder inside another is writable with it; binding it too would cost a walk more.
    auto const bind = [&](std::set<std::string> const& set) {
        std::string last;
        for (auto const& folder : set) {
            bool const inside = !last.empty() && (last == "/" || folder.starts_with(last + "/"));
            if (inside)
                continue;
            words.insert(words.end(), { "--bind", folder, folder });
            last = folder;
        }
    };
    bind(folders);
    // After the writable folders: a "/" among them would bring the host's /proc back with it.
    words.insert(words.end(), { "--dev-bind", "/dev", "/dev", "--proc", "/proc" });
    // The machine's shared memory is a folder as /tmp is: read-only (other programs' segments
    // in it stay theirs, an input there is read), writable where the command writes there.
    struct stat shared {};
    if (::lstat(std::string(shared_memory).c_str(), &shared) == 0 && S_ISDIR(shared.st_mode)) {
        words.insert(words.end(), { "--ro-bind", std::string(shared_memory), std::string(shared_memory) });
        bind(in_shared_memory);
    }
    for (auto const& folder : hidden) {
        char resolved[PATH_MAX];
        struct stat info {};
        if (!::realpath(folder.c_str(), resolved) || ::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        words.insert(words.end(), { "--tmpfs", resolved, "--remount-ro", resolved });
    }
    // For the helper's binds, which it gives up before the exec. The machine's System V
    // segments and message queues are other programs' shared memory too: the child has its own.
    words.insert(words.end(),
        { "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP", "--unshare-pid", "--unshare-ipc", "--die-with-parent" });
    return words;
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
