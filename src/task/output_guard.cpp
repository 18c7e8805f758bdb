#include "src/task/output_guard.hpp"

#include "platform/paths.hpp"
#include "src/records/white_space.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::task {

namespace {

std::mutex own_files_mutex;
OwnFiles own_files_list;

// What one name stands for at the time of the check.
struct FileKey {
    std::string resolved;
    std::optional<std::pair<dev_t, ino_t>> identity;
    bool regular_or_missing { true };
};

FileKey key_of(std::filesystem::path const& path)
{
    FileKey key;
    std::error_code error;
    // Links are followed in the part of the path that exists, as opening it would.
    auto resolved = std::filesystem::weakly_canonical(path, error);
    key.resolved = error ? path.lexically_normal().string() : resolved.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        key.identity = std::pair(info.st_dev, info.st_ino);
        key.regular_or_missing = S_ISREG(info.st_mode);
    }
    return key;
}

// Names by the file each stands for. Two are the same file when both exist with one device and
// inode or, where one does not exist yet, when both resolve to one path. A lookup finds the
// first name added that is the same file as a key, without a comparison with each.
class KeyIndex {
public:
    void add(std::string text, FileKey const& key)
    {
        auto const at = m_names.size();
        m_names.push_back(std::move(text));
        if (key.resolved.empty() && !key.identity)
            return;
        if (key.identity)
            m_by_identity.try_emplace(*key.identity, at);
        else
            m_unknown_by_path.try_emplace(key.resolved, at);
        if (!key.resolved.empty())
            m_by_path.try_emplace(key.resolved, at);
    }

    std::optional<std::string_view> find(FileKey const& key) const
    {
        std::optional<std::size_t> first;
        auto const consider = [&](auto const& map, auto const& wanted) {
            if (auto const found = map.find(wanted); found != map.end() && (!first || found->second < *first))
                first = found->second;
        };
        // The same identity, or the same path where one side has no identity yet.
        if (key.identity) {
            consider(m_by_identity, *key.identity);
            if (!key.resolved.empty())
                consider(m_unknown_by_path, key.resolved);
        } else if (!key.resolved.empty()) {
            consider(m_by_path, key.resolved);
        }
        if (!first)
            return std::nullopt;
        return m_names[*first];
    }

private:
    std::vector<std::string> m_names;
    std::map<std::pair<dev_t, ino_t>, std::size_t> m_by_identity;
    std::unordered_map<std::string, std::size_t> m_unknown_by_path;
    std::unordered_map<std::string, std::size_t> m_by_path;
};

bool is_under(FileKey const& key, std::filesystem::path const& folder)
{
    std::error_code error;
    auto const root = std::filesystem::weakly_canonical(folder, error);
    if (error)
        return false;
    auto const root_text = root.string();
    if (key.resolved == root_text)
        return true;
    if (key.resolved.starts_with(root_text) && (root_text.ends_with('/') || key.resolved[root_text.size()] == '/'))
        return true;
    // A hard link to one of its files still names a file inside.
    struct stat wanted {};
    if (!key.identity || ::stat(root.c_str(), &wanted) != 0)
        return false;
    for (auto parent = std::filesystem::path(key.resolved).parent_path(); !parent.empty(); parent = parent.parent_path()) {
        struct stat info {};
        if (::stat(parent.c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            return true;
        if (parent == parent.root_path())
            break;
    }
    return false;
}

// "scheme:" before any "/": a protocol of FFmpeg's, not a file here.
bool names_protocol(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    for (char c : text.substr(0, colon))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

}

void set_own_files(OwnFiles files)
{
    std::lock_guard lock(own_files_mutex);
    own_files_list = std::move(files);
}

OwnFiles own_files()
{
    std::lock_guard lock(own_files_mutex);
    return own_files_list;
}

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
    if (text.starts_with("file:"))
        text.remove_prefix(5);
    else if (names_protocol(text))
        return std::nullopt;
    if (text.empty() || text == "-")
        return std::nullopt;
    std::filesystem::path path(text);
    if (path.is_relative()) {
        std::error_code error;
        path = base ? std::filesystem::path(*base) / path : std::filesystem::absolute(path, error);
        if (error)
            return std::nullopt;
    }
    return path;
}

TaskFiles task_files(records::MediaTaskRequest const& task, std::optional<std::string> const& cwd)
{
    TaskFiles files;
    auto add = [](std::vector<TaskFiles::Named>& list, std::string_view text, std::optional<std::string> const& base) {
        if (records::is_blank(text))
            return;
        if (auto path = local_path(text, base))
            list.push_back({ std::string(text), std::move(*path) });
    };
    auto const roles = argument_roles(task.args);
    for (auto const& input : roles.inputs)
        add(files.inputs, input, cwd);
    // The page's own record of the inputs and of the output is taken from our folder.
    if (task.input_path) {
        std::string_view rest = *task.input_path;
        for (;;) {
            auto const separator = rest.find(" ; ");
            add(files.inputs, records::trim_white_space(rest.substr(0, separator)), std::nullopt);
            if (separator == std::string_view::npos)
                break;
            rest.remove_prefix(separator + 3);
        }
    }
    for (auto const& output : roles.outputs)
        add(files.outputs, output, cwd);
    if (task.output_path)
        add(files.outputs, records::trim_white_space(*task.output_path), std::nullopt);
    files.written = files.outputs;
    for (auto const& value : roles.option_values)
        add(files.written, value, cwd);
    return files;
}

Result<void> check_task_files(TaskFiles const& files, OwnFiles const& own, std::vector<TaskFiles::Named> const& running_outputs)
{
    // Each name is resolved once and looked up in one step, so a command of thousands of
    // files does not make a comparison (or a stat) for every pair under the running-tasks lock.
    KeyIndex inputs;
    for (auto const& input : files.inputs) {
        // An input that is not there is no file to lose.
        if (auto key = key_of(input.path); key.identity)
            inputs.add(input.text, key);
    }
    KeyIndex own_keys;
    for (auto const& file : own.files)
        own_keys.add(file.string(), key_of(file));
    KeyIndex others;
    for (auto const& other : running_outputs)
        others.add(other.text, key_of(other.path));

    for (auto const& written : files.written) {
        auto const key = key_of(written.path);
        if (auto const input = inputs.find(key))
            return make_error(Code::invalid_argument,
                fmt::format("the output {} is the same file as the input {}: it would be overwritten", written.text, *input));
        if (auto const file = own_keys.find(key))
            return make_error(Code::invalid_argument,
                fmt::format("the output {} is the program's own file {}: it would be overwritten", written.text, *file));
        for (auto const& folder : own.folders)
            if (is_under(key, folder))
                return make_error(Code::invalid_argument,
                    fmt::format("the output {} is inside the program's own folder {}: it would be overwritten", written.text, folder.string()));
    }
    for (auto const& output : files.outputs) {
        auto const key = key_of(output.path);
        // Devices and pipes (/dev/null, a FIFO) take any number of writers.
        if (key.regular_or_missing && others.find(key))
            return make_error(Code::invalid_argument, fmt::format("the output {} is being written by another running task", output.text));
    }
    return {};
}

}
