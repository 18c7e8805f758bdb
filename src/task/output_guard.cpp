#include "src/task/output_guard.hpp"

#include "platform/paths.hpp"
#include "src/records/white_space.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::task {

namespace {

// What one name stands for at the time of the check.
struct FileKey {
    std::string resolved;
    std::optional<std::pair<dev_t, ino_t>> identity;
    bool regular_or_missing { true };
};

FileKey key_of(std::filesystem::path const& path, bool resolved_already = false)
{
    FileKey key;
    std::error_code error;
    // Links are followed in the part of the path that exists, as opening it would.
    auto resolved = resolved_already ? path : std::filesystem::weakly_canonical(path, error);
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

// A name FFmpeg fills in with a number per frame or segment ("img%03d.png", "seg%d.ts"): each
// "%d" or "%0Nd" is a field of at least N digits, printed as "%0*d" prints a number, so a longer
// run has no leading zero; "%%" is a "%". One field or more; none is no pattern.
// A name made by the clock (-strftime 1) takes each conversion ("%Y", "%d", "%s") as any run
// of characters within the folder.
class NamePattern {
public:
    static std::optional<NamePattern> of(std::string_view text, bool clock = false)
    {
        NamePattern pattern;
        bool field = false;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] != '%') {
                pattern.m_pieces.push_back({ text[at], 0 });
                continue;
            }
            if (clock) {
                if (at + 1 < text.size() && text[at + 1] == '%') {
                    pattern.m_pieces.push_back({ '%', 0 });
                    ++at;
                    continue;
                }
                // Flags, a width and a modifier, then the conversion.
                auto end = at + 1;
                while (end < text.size() && std::string_view("_-0^#123456789EO").find(text[end]) != std::string_view::npos)
                    ++end;
                pattern.m_pieces.push_back({ 0, any_run });
                field = true;
                at = std::min(end, text.size() - 1);
                continue;
            }
            auto end = at + 1;
            int width = 0;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9' && width < 1000)
                width = width * 10 + (text[end++] - '0');
            if (end < text.size() && text[end] == 'd') {
                pattern.m_pieces.push_back({ 0, std::max(width, 1) });
                field = true;
                at = end;
            } else if (end < text.size() && text[end] == '%') {
                pattern.m_pieces.push_back({ '%', 0 });
                at = end;
            } else {
                pattern.m_pieces.push_back({ '%', 0 });
            }
        }
        if (!field)
            return std::nullopt;
        return pattern;
    }

    static NamePattern literal(std::string_view text)
    {
        NamePattern pattern;
        for (char c : text)
            pattern.m_pieces.push_back({ c, 0 });
        return pattern;
    }

    // Whether one name can be made by both: a walk of the two side by side, over the
    // characters either knows and a digit of each kind.
    bool meets(NamePattern const& other) const
    {
        std::string alphabet = "01";
        for (auto const* pattern : { this, &other })
            for (auto const& piece : pattern->m_pieces)
                if (piece.width == 0 && alphabet.find(piece.c) == std::string::npos)
                    alphabet += piece.c;
        std::set<std::pair<State, State>> seen;
        std::vector<std::pair<State, State>> todo;
        auto const visit = [&](State a, State b) {
            for (auto const& x : closure(a))
                for (auto const& y : other.closure(b))
                    if (seen.insert({ x, y }).second)
                        todo.push_back({ x, y });
        };
        visit({}, {});
        while (!todo.empty()) {
            auto [a, b] = todo.back();
            todo.pop_back();
            if (a.piece == m_pieces.size() && b.piece == other.m_pieces.size())
                return true;
            for (char c : alphabet) {
                auto const x = step(a, c);
                auto const y = other.step(b, c);
                if (x && y)
                    visit(*x, *y);
            }
        }
        return false;
    }

private:
    // The width of a run of any characters but "/".
    static constexpr int any_run = -1;
    struct Piece {
        char c;
        int width; // 0 for a character
    };
    struct State {
        std::size_t piece = 0;
        int digits = 0; // digits taken by the field, counted up to width + 1
        bool leading_zero = false;
        auto operator<=>(State const&) const = default;
    };

    bool may_end_field(State const& s) const
    {
        auto const width = m_pieces[s.piece].width;
        return s.digits == width || (s.digits > width && !s.leading_zero);
    }

    std::vector<State> closure(State s) const
    {
        std::vector<State> states { s };
        for (;;) {
            auto const width = s.piece < m_pieces.size() ? m_pieces[s.piece].width : 0;
            if (!(width == any_run || (width > 0 && may_end_field(s))))
                return states;
            s = { s.piece + 1, 0, false };
            states.push_back(s);
        }
    }

    std::optional<State> step(State s, char c) const
    {
        if (s.piece >= m_pieces.size())
            return std::nullopt;
        auto const& piece = m_pieces[s.piece];
        if (piece.width == 0)
            return piece.c == c ? std::optional(State { s.piece + 1, 0, false }) : std::nullopt;
        if (piece.width == any_run)
            return c == '/' ? std::nullopt : std::optional(s);
        if (c < '0' || c > '9')
            return std::nullopt;
        auto next = s;
        if (s.digits == 0)
            next.leading_zero = c == '0';
        next.digits = std::min(s.digits + 1, piece.width + 1);
        // Past the width a number has no leading zero: a run that started with one is dead.
        if (next.digits > piece.width && next.leading_zero)
            return std::nullopt;
        return next;
    }

    std::vector<Piece> m_pieces;
};

// A pattern and the resolved path it was read from, for a name that is one.
struct PatternKey {
    std::string text;
    std::string resolved;
    NamePattern pattern;
};

std::optional<PatternKey> pattern_key(std::string text, FileKey const& key, bool clock = false)
{
    auto pattern = NamePattern::of(key.resolved, clock);
    if (!pattern)
        return std::nullopt;
    return PatternKey { std::move(text), key.resolved, std::move(*pattern) };
}

// The folder a pattern's names lie in, up to its first field.
FileKey fixed_folder(PatternKey const& key)
{
    FileKey folder;
    auto const field = key.resolved.find('%');
    auto const slash = key.resolved.rfind('/', field);
    folder.resolved = slash == std::string::npos ? std::string() : key.resolved.substr(0, std::max<std::size_t>(slash, 1));
    return folder;
}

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
    else if (has_protocol(text))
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
    auto const roles = argument_roles(task.args);
    // A name is its characters: " lead.wav" is a file with a blank, so nothing is trimmed.
    auto add_word = [](std::vector<TaskFiles::Named>& list, std::string_view text, std::optional<std::string> const& base) {
        if (records::is_blank(text))
            return;
        if (auto path = local_path(text, base))
            list.push_back({ std::string(text), std::move(*path) });
    };
    // A file as the reader of the words found it, protocols already read.
    auto add_file = [&roles](std::vector<TaskFiles::Named>& list, std::string const& file, std::optional<std::string> const& base) {
        if (records::is_blank(file))
            return;
        std::filesystem::path path(file);
        if (path.is_relative()) {
            std::error_code error;
            path = base ? std::filesystem::path(*base) / path : std::filesystem::absolute(path, error);
            if (error)
                return;
        }
        bool const clock = std::ranges::find(roles.clock_names, file) != roles.clock_names.end();
        list.push_back({ file, std::move(path), clock });
    };
    for (auto const& input : roles.inputs)
        add_word(files.inputs, input, cwd);
    // The page's own record of the inputs and of the output is taken from our folder.
    if (task.input_path) {
        std::string_view rest = *task.input_path;
        for (;;) {
            auto const separator = rest.find(" ; ");
            add_word(files.inputs, rest.substr(0, separator), std::nullopt);
            if (separator == std::string_view::npos)
                break;
            rest.remove_prefix(separator + 3);
        }
    }
    for (auto const& output : roles.outputs)
        add_file(files.outputs, output, cwd);
    if (task.output_path)
        add_word(files.outputs, *task.output_path, std::nullopt);
    files.written = files.outputs;
    for (auto const& file : roles.option_files)
        add_file(files.written, file, cwd);
    for (auto const& value : roles.option_values)
        add_word(files.written, value, cwd);
    return files;
}

Result<void> check_task_files(TaskFiles const& files, OwnFiles const& own, std::vector<TaskFiles::Named> const& running_outputs)
{
    // Each name is resolved once and looked up in one step, so a command of thousands of
    // files does not make a comparison (or a stat) for every pair under the running-tasks lock.
    // A pattern ("seg%d.mp4") is looked up as the name it is and compared with each name it
    // can make.
    KeyIndex inputs;
    std::vector<PatternKey> input_patterns;
    std::vector<std::pair<std::string, FileKey>> input_keys;
    for (auto const& input : files.inputs) {
        auto key = key_of(input.path);
        // An input that is not there is no file to lose, unless it names a sequence of files.
        if (key.identity) {
            inputs.add(input.text, key);
            input_keys.push_back({ input.text, key });
        } else if (auto pattern = pattern_key(input.text, key)) {
            input_patterns.push_back(std::move(*pattern));
        }
    }
    KeyIndex own_keys;
    std::vector<std::pair<std::string, FileKey>> own_list;
    for (auto const& file : own.files) {
        auto key = key_of(file);
        own_keys.add(file.string(), key);
        own_list.push_back({ file.string(), std::move(key) });
    }
    KeyIndex others;
    std::vector<NamePattern> other_names;
    bool other_patterns = false;
    // A running task's output is matched by its identity only to a written file that exists:
    // otherwise its resolved path is all the lookup takes, and a start stats nothing of it.
    bool const any_exists = std::ranges::any_of(files.written, [](auto const& written) {
        struct stat info {};
        return ::stat(written.path.c_str(), &info) == 0;
    });
    for (auto const& other : running_outputs) {
        auto key = other.resolved && !any_exists ? FileKey { .resolved = other.path.string() } : key_of(other.path, other.resolved);
        others.add(other.text, key);
        auto pattern = NamePattern::of(key.resolved, other.clock);
        other_patterns = other_patterns || pattern.has_value();
        other_names.push_back(pattern ? std::move(*pattern) : NamePattern::literal(key.resolved));
    }
    auto const meets = [](PatternKey const& pattern, FileKey const& key) {
        return pattern.pattern.meets(NamePattern::of(key.resolved).value_or(NamePattern::literal(key.resolved)));
    };
    auto const overwrites_input = [](std::string const& text, std::string_view input) {
        return make_error(Code::invalid_argument, fmt::format("the output {} is the same file as the input {}: it would be overwritten", text, input));
    };

    for (auto const& written : files.written) {
        auto const key = key_of(written.path);
        auto const pattern = pattern_key(written.text, key, written.clock);
        if (auto const input = inputs.find(key))
            return overwrites_input(written.text, *input);
        for (auto const& input : input_patterns) {
            // A sequence's file that is there, or another sequence that may meet it.
            if ((key.identity && input.pattern.meets(NamePattern::literal(key.resolved))) || (pattern && pattern->pattern.meets(input.pattern)))
                return overwrites_input(written.text, input.text);
        }
        if (pattern) {
            for (auto const& [text, input] : input_keys)
                if (meets(*pattern, input))
                    return overwrites_input(written.text, text);
        }
        auto file = own_keys.find(key);
        if (!file && pattern)
            for (auto const& [text, own_key] : own_list)
                if (meets(*pattern, own_key)) {
                    file = text;
                    break;
                }
        if (file)
            return make_error(Code::invalid_argument,
                fmt::format("the output {} is the program's own file {}: it would be overwritten", written.text, *file));
        for (auto const* folders : { &own.folders, &own.hidden }) {
            for (auto const& folder : *folders)
                if (is_under(key, folder) || (pattern && is_under(fixed_folder(*pattern), folder)))
                    return make_error(Code::invalid_argument,
                        fmt::format("the output {} is inside the program's own folder {}: it would be overwritten", written.text, folder.string()));
        }
    }
    for (auto const& output : files.outputs) {
        auto const key = key_of(output.path);
        // Devices and pipes (/dev/null, a FIFO) take any number of writers.
        if (!key.regular_or_missing)
            continue;
        bool taken = others.find(key).has_value();
        // Names compared one by one only where a pattern is on either side.
        auto const pattern = NamePattern::of(key.resolved, output.clock);
        if (!taken && (pattern || other_patterns)) {
            auto const name = pattern.value_or(NamePattern::literal(key.resolved));
            taken = std::any_of(other_names.begin(), other_names.end(), [&](auto const& other) { return name.meets(other); });
        }
        if (taken)
            return make_error(Code::invalid_argument, fmt::format("the output {} is being written by another running task", output.text));
    }
    return {};
}

}
