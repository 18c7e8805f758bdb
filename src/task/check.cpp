#include "src/task/check.hpp"

#include "platform/sandbox.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace ombrix::task {

namespace {

// What one name stands for at the time of the check.
struct FileKey {
    std::string resolved;
    std::optional<std::pair<dev_t, ino_t>> identity;
};

FileKey key_of(File const& file) { return { file.resolved, file.identity }; }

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


bool writes(File const& file) { return file.access != Access::read; }

Error overwrites_input(std::string const& text, std::string_view input)
{
    return Error { Code::invalid_argument, fmt::format("the output {} is the same file as the input {}: it would be overwritten", text, input) };
}


// What a task's writes make of the entries already in its folders: the names it writes
// (its words', links resolved or not, and every name a pattern makes) and the folders on the
// way to them.
class Writes {
public:
    Writes(std::vector<Files const*> const& tasks, std::vector<std::filesystem::path> const& writable)
    {
        for (auto const* files : tasks)
            for (auto const& file : files->files)
                add_file(file);
        for (auto const& folder : writable)
            add(folder.string(), true);
    }

    explicit Writes(std::vector<File> const& files)
    {
        for (auto const& file : files)
            add_file(file);
    }

    bool written(std::string const& path) const
    {
        if (m_names.contains(path))
            return true;
        if (m_patterns.empty())
            return false;
        auto const literal = NamePattern::literal(path);
        return std::ranges::any_of(m_patterns, [&](NamePattern const& pattern) { return pattern.meets(literal); });
    }

    // A folder at or above a name written, or one a pattern's folders may be.
    bool leads(std::string const& folder) const
    {
        if (m_above.contains(folder))
            return true;
        return std::ranges::any_of(m_pattern_folders, [&](std::string const& fixed) { return (folder + "/").starts_with(fixed); });
    }

private:
    void add_file(File const& file)
    {
        // A write onto a folder fails; the folder itself is kept as any other.
        if (!writes(file) || file.kind == FileKind::special || file.kind == FileKind::folder)
            return;
        if (auto pattern = NamePattern::of(file.resolved, file.clock)) {
            m_patterns.push_back(std::move(*pattern));
            // Below its first field a pattern may name folders too: all of its fixed folder leads there.
            auto const field = file.resolved.find('%');
            if (file.resolved.find('/', field) != std::string::npos)
                m_pattern_folders.push_back(file.resolved.substr(0, file.resolved.rfind('/', field) + 1));
        }
        add(file.resolved, false);
        std::error_code error;
        auto const path = std::filesystem::path(file.path);
        if (auto parent = std::filesystem::weakly_canonical(path.parent_path(), error); !error && path.has_filename())
            add((parent / path.filename()).string(), false);
    }

    void add(std::string const& path, bool folder)
    {
        if (path.empty())
            return;
        if (folder)
            m_above.insert(path);
        else
            m_names.insert(path);
        for (auto at = std::filesystem::path(path).parent_path(); !at.empty(); at = at.parent_path()) {
            if (!m_above.insert(at.string()).second || at == at.parent_path())
                break;
        }
    }

    std::set<std::string> m_names;
    std::set<std::string> m_above;
    std::vector<NamePattern> m_patterns;
    std::vector<std::string> m_pattern_folders;
};

// Entries a walk of the writable folders looks at, at most: a task whose folders hold more is
// refused, since what lies past them would be neither kept nor compared. A concat list of
// 100,000 members joined beside them is well within it.
constexpr std::size_t entries_looked_at = 200'000;

// Every folder the files may write in, resolved.
std::vector<std::filesystem::path> writable_folders(Files const& files)
{
    std::vector<std::filesystem::path> writable;
    std::set<std::string> folders;
    auto const write_in = [&](std::filesystem::path const& folder) {
        if (folder.empty())
            return;
        // Devices stay usable where they are, and nothing there is anyone's file.
        auto resolved = platform::sandbox::writable_folder(folder);
        if (platform::sandbox::made_by_the_sandbox(resolved))
            return;
        if (folders.insert(resolved.string()).second)
            writable.push_back(std::move(resolved));
    };
    if (files.cwd)
        write_in(*files.cwd);
    // An option's value may be a file written too: it may write in that folder.
    for (auto const& file : files.files)
        if (writes(file) && file.kind != FileKind::special)
            write_in(file.path.parent_path());
    return writable;
}

// What the running tasks write changes under their hands: bound by the start, never compared.
// Everything below a watched folder is watched too, so a folder they write goes with its tree.
std::vector<OldEntry> not_theirs(std::vector<OldEntry> watched, std::vector<Files const*> const& running)
{
    if (watched.empty())
        return watched;
    Writes const theirs(running, {});
    std::vector<std::string> left;
    std::erase_if(watched, [&](OldEntry const& entry) {
        auto const path = entry.path.string();
        if (std::ranges::any_of(left, [&](std::string const& folder) { return path.starts_with(folder); }))
            return true;
        if (!theirs.written(path))
            return false;
        if (S_ISDIR(entry.info.st_mode))
            left.push_back(path + "/");
        return true;
    });
    return watched;
}

}

// Every entry the writable folders hold now that the task does not write: kept read-only by
// the sandbox while its budget lasts (files and folders: a bind cannot sit on a link, and a
// read-only bind does not stop a device or a FIFO being written), compared after the run for
// the rest. Without a sandbox all of them are compared.
Result<OldEntries> old_entries(Files const& files, std::vector<std::filesystem::path> const& hidden, std::vector<Files const*> const& running)
{
    OldEntries walked { .writable = writable_folders(files), .kept = {}, .watched = {} };
    Writes const writes({ &files }, walked.writable);
    Writes const theirs(running, {});
    bool const binds = !platform::sandbox::unavailable();
    std::set<std::string> hidden_paths;
    for (auto const& folder : hidden) {
        std::error_code error;
        auto const resolved = std::filesystem::weakly_canonical(folder, error);
        hidden_paths.insert((error ? folder.lexically_normal() : resolved).string());
    }
    std::set<std::string> seen;
    std::size_t looked_at = 0;
    std::vector<std::string> folders;
    for (auto const& folder : walked.writable)
        folders.push_back(folder.string());
    while (!folders.empty()) {
        auto const folder = std::move(folders.back());
        folders.pop_back();
        if (!seen.insert(folder).second)
            continue;
        // Each entry looked at from its folder's descriptor: a folder of 100,000 files is not
        // walked from the root for each.
        std::unique_ptr<DIR, int (*)(DIR*)> const listing(::opendir(folder.c_str()), ::closedir);
        if (!listing)
            continue;
        auto const prefix = folder.ends_with('/') ? folder : folder + "/";
        while (auto const* found = ::readdir(listing.get())) {
            std::string_view const name = found->d_name;
            if (name == "." || name == "..")
                continue;
            if (++looked_at > entries_looked_at)
                return make_error(Code::invalid_argument,
                    fmt::format("the folders this task writes in hold more than {} files and folders, too many to keep as they are: "
                                "choose an output folder of its own",
                        entries_looked_at));
            auto const path = prefix + found->d_name;
            // The sandbox makes its own /dev and /proc, and covers the hidden folders.
            if (platform::sandbox::made_by_the_sandbox(path) || hidden_paths.contains(path))
                continue;
            OldEntry entry { {}, {}, std::nullopt };
            if (::fstatat(::dirfd(listing.get()), found->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0 || writes.written(path))
                continue;
            entry.path = path;
            if (S_ISDIR(entry.info.st_mode) && writes.leads(path)) {
                folders.push_back(path);
                continue;
            }
            bool const bindable = S_ISREG(entry.info.st_mode) || S_ISDIR(entry.info.st_mode);
            if (binds && bindable && walked.kept.size() < platform::sandbox::kept_budget) {
                walked.kept.push_back(std::move(entry.path));
                continue;
            }
            // Not compared, and not walked below: a tree they write does not count against the walk.
            if (theirs.written(path))
                continue;
            if (S_ISLNK(entry.info.st_mode)) {
                struct stat target {};
                if (::stat(path.c_str(), &target) == 0)
                    entry.target = target;
            }
            // A write inside a folder leaves the folder's own size and mtime as they were: its
            // entries are compared too.
            if (S_ISDIR(entry.info.st_mode))
                folders.push_back(path);
            walked.watched.push_back(std::move(entry));
        }
    }
    return walked;
}

bool writes_path(std::vector<File> const& files, std::string const& path)
{
    return Writes(files).written(path);
}

std::vector<bool> writes_paths(std::vector<File> const& files, std::vector<std::string> const& paths)
{
    Writes const writes(files);
    std::vector<bool> written;
    written.reserve(paths.size());
    for (auto const& path : paths)
        written.push_back(writes.written(path));
    return written;
}

Result<Plan> check(Files files, OwnFiles const& own, std::vector<Files const*> const& running)
{
    auto walked = old_entries(files, own.hidden, running);
    return check(std::move(files), own, running, std::move(walked));
}

Result<Plan> check(Files files, OwnFiles const& own, std::vector<Files const*> const& running, Result<OldEntries> walked)
{
    // Each name was resolved once; each is looked up in one step, so a command of thousands of
    // files makes no comparison for every pair. A pattern ("seg%d.mp4") is compared with each
    // name it can make.
    KeyIndex reads;
    std::vector<File const*> read_list;
    std::vector<PatternKey> read_patterns;
    for (auto const& file : files.files) {
        if (file.access != Access::read)
            continue;
        // An input that is not there is no file to lose, unless it names a sequence of files.
        if (file.identity) {
            reads.add(file.text, key_of(file));
            read_list.push_back(&file);
        } else if (auto pattern = pattern_key(file.text, key_of(file))) {
            read_patterns.push_back(std::move(*pattern));
        }
    }
    KeyIndex own_keys;
    std::vector<std::pair<std::string, FileKey>> own_list;
    for (auto const& path : own.files) {
        auto const key = key_of(resolve_file(path.string(), path, Access::read, "own"));
        own_keys.add(path.string(), key);
        own_list.push_back({ path.string(), key });
    }
    // Every file of every running task, by what it does there.
    KeyIndex others_read, others_written;
    std::vector<std::pair<NamePattern, bool>> other_names;
    bool other_patterns = false;
    for (auto const& task : running) {
        for (auto const& file : task->files) {
            // A guess at a file (an option's value) holds nothing; a device takes every writer.
            if (file.access == Access::may_write || file.kind == FileKind::special || file.kind == FileKind::folder)
                continue;
            bool const written = file.access == Access::write;
            (written ? others_written : others_read).add(file.text, key_of(file));
            auto pattern = NamePattern::of(file.resolved, file.clock);
            other_patterns = other_patterns || pattern.has_value();
            other_names.push_back({ pattern ? std::move(*pattern) : NamePattern::literal(file.resolved), written });
        }
    }
    auto const meets = [](PatternKey const& pattern, FileKey const& key) {
        return pattern.pattern.meets(NamePattern::of(key.resolved).value_or(NamePattern::literal(key.resolved)));
    };

    for (auto const& written : files.files) {
        if (!writes(written) || written.kind == FileKind::special)
            continue;
        auto const key = key_of(written);
        auto const pattern = pattern_key(written.text, key, written.clock);
        // A filter graph's name is read and perhaps written by the same filter.
        if (auto const input = reads.find(key)) {
            auto const same = std::ranges::any_of(read_list, [&](File const* read) {
                return read->text == *input && read->source == written.source && read->resolved == written.resolved;
            });
            if (!same)
                return std::unexpected(overwrites_input(written.text, *input));
        }
        for (auto const& input : read_patterns)
            if ((key.identity && input.pattern.meets(NamePattern::literal(key.resolved))) || (pattern && pattern->pattern.meets(input.pattern)))
                return std::unexpected(overwrites_input(written.text, input.text));
        if (pattern)
            for (auto const* input : read_list)
                if (meets(*pattern, key_of(*input)))
                    return std::unexpected(overwrites_input(written.text, input->text));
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
        // The hidden folders too: without namespaces only this keeps a task off the instance's
        // lock and socket.
        for (auto const* folders : { &own.folders, &own.hidden })
            for (auto const& folder : *folders)
                if (is_under(key, folder) || (pattern && is_under(fixed_folder(*pattern), folder)))
                    return make_error(Code::invalid_argument,
                        fmt::format("the output {} is inside the program's own folder {}: it would be overwritten", written.text, folder.string()));
        // A value that only may be a file is held against this task's and the program's files.
        if (written.access == Access::may_write && written.source != "filter graph")
            continue;
        bool taken_by_writer = others_written.find(key).has_value();
        bool taken_by_reader = !taken_by_writer && key.identity && others_read.find(key).has_value();
        if (!taken_by_writer && !taken_by_reader && (pattern || other_patterns)) {
            auto const name = pattern ? pattern->pattern : NamePattern::literal(key.resolved);
            for (auto const& [other, other_writes] : other_names)
                if (name.meets(other)) {
                    (other_writes ? taken_by_writer : taken_by_reader) = true;
                    break;
                }
        }
        if (taken_by_writer)
            return make_error(Code::invalid_argument, fmt::format("the output {} is being written by another running task", written.text));
        if (taken_by_reader)
            return make_error(Code::invalid_argument, fmt::format("the output {} is being read by another running task", written.text));
    }

    Plan plan;
    // Views of the names' own resolutions, which outlive the plan's making.
    std::unordered_set<std::string_view> bound;
    for (auto const& file : files.files)
        if (file.access == Access::read && (file.kind == FileKind::regular || file.kind == FileKind::folder)
            && bound.insert(file.resolved).second)
            plan.read_only.emplace_back(file.resolved);
    for (auto const& task : running)
        for (auto const& file : task->files)
            if (file.access != Access::may_write && file.kind != FileKind::special && !file.resolved.empty()
                && bound.insert(file.resolved).second)
                plan.running.emplace_back(file.resolved);
    // Walked without the running tasks, it may have counted a tree one of them writes: walked
    // again past what they write, as rare as a walk refused.
    if (!walked && !running.empty())
        walked = old_entries(files, own.hidden, running);
    // Its walk's refusal comes after every refusal by name.
    if (!walked)
        return std::unexpected(std::move(walked).error());
    plan.writable = std::move(walked->writable);
    plan.kept = std::move(walked->kept);
    plan.watched = not_theirs(std::move(walked->watched), running);
    plan.own = own.files;
    plan.own.insert(plan.own.end(), own.folders.begin(), own.folders.end());
    plan.files = std::make_shared<Files const>(std::move(files));
    return plan;
}

}
