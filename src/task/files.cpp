#include "src/task/files.hpp"

#include "platform/ascii.hpp"
#include "platform/paths.hpp"
#include "src/records/white_space.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ombrix::task {

namespace {

namespace fs = std::filesystem;

// A concat list may name lists to any depth: FFmpeg keeps each level open, so a chain deeper
// than its default descriptor limit never plays. A list met again is not read again.
constexpr int list_depth = 1024;
// Bytes of a file read to learn whether it is a list; a list itself is read to its end.
constexpr std::size_t list_sniff_bytes = 512;
// The most of a filter script or a key info file that is read: FFmpeg reads either whole, and
// one longer than this is no graph a person wrote.
constexpr std::size_t script_size_limit = 16 * 1024 * 1024;
// Where a name may begin or end inside a word: the separators of protocols, lists,
// filter graphs and their options.
constexpr std::string_view separators = "|,:;=[]'\" \t\n\\";
// Separators one name may hold; a longer run is not tried.
constexpr std::size_t spanned_separators = 64;
// Levels of backslash escapes taken off a word: the graph's and its filter options'.
constexpr int escape_levels = 2;

std::string resolved_path(fs::path const& path);
File file_at(std::string text, fs::path path, std::string resolved, Access access, std::string source);

bool names_regular_file(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Up to limit bytes of a regular file, read through one descriptor.
std::string read_prefix(fs::path const& path, std::size_t limit)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(info.st_size)));
        std::size_t got = 0;
        while (got < text.size()) {
            auto const n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

// Each line of a regular file as FFmpeg's line reader cuts them: at "\n", "\r", "\r\n" or a
// NUL; the whole file in blocks, until line() answers false.
template <typename Line>
void for_each_line(fs::path const& path, Line&& line)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    static constexpr std::string_view ends("\n\r\0", 3);
    std::string carry;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        std::string_view block(buffer.data(), static_cast<std::size_t>(n));
        for (auto end = block.find_first_of(ends); end != std::string_view::npos; end = block.find_first_of(ends)) {
            bool go = true;
            if (carry.empty()) {
                go = line(block.substr(0, end));
            } else {
                carry.append(block.substr(0, end));
                go = line(std::string_view(carry));
                carry.clear();
            }
            if (!go) {
                ::close(fd);
                return;
            }
            block.remove_prefix(end + 1);
        }
        carry.append(block);
    }
    ::close(fd);
    if (!carry.empty())
        line(std::string_view(carry));
}

// A file of the kernel's (/proc), whose size says nothing: read to its end, up to limit bytes.
std::string read_kernel_file(fs::path const& path, std::size_t limit)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() < limit && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// A concatf list is a URL a line, taken from the run's folder.
enum class ListKind { none, concat, playlist, manifest, urls };

// What a file's first bytes say it is: "ffconcat" or "#EXTM3U" after blanks, a DASH manifest's
// "<MPD" element.
ListKind list_kind_of(std::string_view head)
{
    auto const start = head.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return ListKind::none;
    head.remove_prefix(start);
    if (head.starts_with("ffconcat"))
        return ListKind::concat;
    if (head.starts_with("#EXTM3U"))
        return ListKind::playlist;
    if (head.find("<MPD") != std::string_view::npos)
        return ListKind::manifest;
    return ListKind::none;
}

// A path as the child sees it: its own /proc/self, its descriptors (none but its standard
// ones, which are the null device and our pipes) and its working folder, not ours.
fs::path child_view(fs::path path, std::optional<std::string> const& cwd)
{
    auto const& text = path.native();
    if (!text.starts_with("/proc/") && !text.starts_with("/dev/"))
        return path;
    // ".." is taken lexically only up to the link the kernel follows: what follows it climbs
    // from where the link leads.
    std::vector<std::string> taken;
    auto part = path.begin();
    for (++part; part != path.end(); ++part) {
        auto const name = part->string();
        if (name == "..") {
            if (!taken.empty())
                taken.pop_back();
            continue;
        }
        if (name.empty() || name == ".")
            continue;
        taken.push_back(name);
        auto const is = [&](std::initializer_list<std::string_view> names) {
            return std::ranges::find(names, std::string_view(taken.back())) != names.end();
        };
        if (taken.size() == 2 && taken[0] == "dev" && is({ "stdin", "stdout", "stderr", "fd" }))
            return "/dev/null";
        if (taken.size() == 3 && taken[0] == "proc" && (taken[1] == "self" || taken[1] == "thread-self") && is({ "cwd", "root", "fd" })) {
            if (taken[2] == "fd")
                return "/dev/null";
            std::error_code error;
            fs::path where = taken[2] == "root" ? fs::path("/") : cwd ? fs::path(*cwd) : fs::current_path(error);
            for (++part; part != path.end(); ++part)
                where /= *part;
            return where;
        }
    }
    return path;
}

fs::path absolute_from(std::string_view text, std::optional<std::string> const& base)
{
    fs::path path(text);
    if (path.is_relative()) {
        std::error_code error;
        path = base ? fs::path(*base) / path : fs::absolute(path, error);
    }
    return child_view(std::move(path), base);
}

std::optional<fs::path> local_file(std::string_view text, std::optional<std::string> const& base)
{
    if (text.starts_with("file:"))
        text.remove_prefix(5);
    else if (has_protocol(text))
        return std::nullopt;
    if (text.empty() || text == "-" || records::is_blank(text))
        return std::nullopt;
    return absolute_from(text, base);
}

class Resolver {
public:
    explicit Resolver(std::optional<std::string> cwd)
        : m_cwd(std::move(cwd))
    {
    }

    void add(std::string text, fs::path const& path, Access access, std::string source, bool clock = false, bool declared = false)
    {
        // A name met again (the word, then its pieces) is not resolved again.
        auto const kind = static_cast<std::size_t>(access);
        if (!m_named[kind].insert(path.native()).second)
            return;
        File file { std::move(text), path, resolved_of(path), std::nullopt, FileKind::missing, access, std::move(source) };
        if (auto const& seen = look(path); seen.found) {
            file.identity = std::pair(seen.info.st_dev, seen.info.st_ino);
            file.kind = S_ISREG(seen.info.st_mode) ? FileKind::regular : S_ISDIR(seen.info.st_mode) ? FileKind::folder : FileKind::special;
        }
        file.clock = clock;
        file.declared = declared;
        if (!m_seen[kind].insert(file.resolved).second)
            return;
        m_files.push_back(std::move(file));
    }

    void add_written(std::string const& text, Access access, std::string source, bool clock = false, bool declared = false)
    {
        if (records::is_blank(text))
            return;
        add(text, absolute_from(text, m_cwd), access, std::move(source), clock, declared);
    }

    void add_word_file(std::string_view text, Access access, std::string source)
    {
        if (auto path = local_file(text, m_cwd))
            add(std::string(text), *path, access, std::move(source));
    }

    // One word that may name files it reads: itself, its pieces, its pattern or glob.
    void add_read_word(std::string_view word, ListKind list, int depth, fs::path const& base, std::string const& source,
        bool graph = false, int unescaped = 0)
    {
        if (word.empty())
            return;
        auto const add_if_file = [&](std::string_view piece) {
            auto const path = resolve(piece, base);
            if (!regular(path) || (graph && m_graph_writes.contains(path.lexically_normal().string())))
                return;
            add_read(std::string(piece), path, list, depth, source);
            // A filter may write the file its option names (psnr's stats_file, ametadata's file).
            if (graph)
                add(std::string(piece), path, Access::may_write, source);
        };
        add_if_file(word);
        // A name may hold a separator itself (a space, a comma, a colon), so every run
        // between two separators is tried, not only the shortest: "concat:my clip.mp4".
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (separators.find(word[i]) != std::string_view::npos)
                cuts.push_back(i);
        if (!cuts.empty()) {
            cuts.push_back(word.size());
            std::size_t from = 0;
            for (auto first = cuts.begin(); first != cuts.end(); from = *first++ + 1) {
                auto end = first;
                for (std::size_t spanned = 0; end != cuts.end() && spanned <= spanned_separators; ++end, ++spanned)
                    if (*end > from && *end - from < word.size())
                        add_if_file(word.substr(from, *end - from));
                if (auto const piece = word.substr(from, *first - from); piece.find('%') != std::string_view::npos)
                    add_pattern(resolve(piece, base), source);
            }
        } else if (word.find('%') != std::string_view::npos) {
            add_pattern(resolve(word, base), source);
        }
        // A filter graph's escapes, a level at a time: "movie=a\,b.mp4" reads "a,b.mp4".
        if (word.find('\\') != std::string_view::npos && unescaped < escape_levels) {
            std::string plain;
            for (std::size_t i = 0; i < word.size(); ++i)
                if (word[i] != '\\' || ++i < word.size())
                    plain += word[i];
            add_read_word(plain, list, depth, base, source, graph, unescaped + 1);
        }
    }

    void add_input(Group const& input)
    {
        auto list = ListKind::none;
        if (input.word.starts_with("concatf:"))
            list = ListKind::urls;
        else if (input.format == "concat")
            list = ListKind::concat;
        else if (input.format == "hls")
            list = ListKind::playlist;
        else if (input.format == "dash")
            list = ListKind::manifest;
        // A pattern that names no file is still the names it makes, held against every write.
        if (input.word.find('%') != std::string::npos)
            if (auto path = local_file(input.word, m_cwd); path && !regular(*path))
                add(input.word, *path, Access::read, "-i");
        // The input by its own word first: a refusal names what the command wrote.
        if (auto path = local_file(input.word, m_cwd); path && regular(*path))
            add_read(input.word, *path, list, 0, "-i");
        add_read_word(input.word, list, 0, base(), "-i", input.format == "lavfi");
        // FFmpeg expands a glob (braces too) only for an image sequence asked to.
        bool const glob = std::ranges::any_of(input.options, [](Option const& option) {
            return option.name.substr(0, option.name.find(':')) == "-pattern_type" && option.value == "glob";
        });
        if (glob)
            add_glob(resolve(std::string_view(input.word).starts_with("file:") ? std::string_view(input.word).substr(5) : std::string_view(input.word), base()),
                "-i");
    }

    // A file FFmpeg reads through an option, relative to the run's folder.
    void add_option_read(std::string const& text, std::string const& option)
    {
        auto const path = absolute_from(text, m_cwd);
        if (!regular(path))
            return;
        add(text, path, Access::read, option);
        // The key info file names the key file on its second line.
        if (option.substr(0, option.find(':')) == "-hls_key_info_file") {
            int line = 0;
            for_each_line(path, [&](std::string_view text) {
                if (++line < 2)
                    return true;
                for (auto const& key : option_read_files("-attach", records::trim_white_space(text)))
                    if (auto const key_path = absolute_from(key, m_cwd); regular(key_path))
                        add(key, key_path, Access::read, option);
                return false;
            });
        }
    }

    // A preset by name: NAME.ffpreset or CODEC-NAME.ffpreset in FFmpeg's preset folders.
    void add_preset(std::string const& name, std::string const& option)
    {
        std::vector<fs::path> folders;
        if (auto const* data = std::getenv("FFMPEG_DATADIR"))
            folders.emplace_back(data);
        if (auto const* home = std::getenv("HOME"))
            folders.push_back(fs::path(home) / ".ffmpeg");
        folders.emplace_back("/usr/share/ffmpeg");
        auto const suffix = "-" + name + ".ffpreset";
        for (auto const& folder : folders) {
            if (auto const path = folder / (name + ".ffpreset"); regular(path))
                add(path.string(), path, Access::read, option);
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
                if (it->path().filename().string().ends_with(suffix) && regular(it->path()))
                    add(it->path().string(), it->path(), Access::read, option);
        }
    }

    // "append_list" with "delete_segments": the playlist there is read, and the segments it
    // lists are deleted by their last part in the segments' folder, wherever they were.
    void add_deleted_segments(Group const& output)
    {
        std::string flags;
        std::optional<std::string> segments;
        for (auto const& option : output.options) {
            auto const base = option.name.substr(0, option.name.find(':'));
            if (base == "-hls_flags")
                flags = option.value;
            else if (base == "-hls_segment_filename")
                segments = option.value;
        }
        auto const has = [&](std::string_view flag) {
            for (std::size_t at = 0; (at = flags.find(flag, at)) != std::string::npos; at += flag.size())
                if ((at == 0 || flags[at - 1] == '+') && (at + flag.size() == flags.size() || flags[at + flag.size()] == '+'))
                    return true;
            return false;
        };
        if (output.files.size() != 1 || !has("append_list") || !has("delete_segments"))
            return;
        auto const playlist = absolute_from(output.files.front(), m_cwd);
        auto const folder = fs::path(segments ? absolute_from(*segments, m_cwd) : playlist).parent_path();
        bool first = true;
        for_each_line(playlist, [&](std::string_view line) {
            line = records::trim_white_space(line);
            if (line.empty())
                return true;
            if (std::exchange(first, false) && !line.starts_with("#EXTM3U"))
                return false;
            if (!line.starts_with('#'))
                if (auto const name = fs::path(line).filename(); !name.empty())
                    add((folder / name).string(), folder / name, Access::write, "deleted by " + output.word);
            return true;
        });
    }

    // A name a filter writes: never bound read-only as one the graph reads.
    void add_graph_write(std::string const& text)
    {
        if (records::is_blank(text))
            return;
        auto const path = absolute_from(text, m_cwd);
        m_graph_writes.insert(path.lexically_normal().string());
        add(text, path, Access::write, "filter graph");
    }

    fs::path base() const
    {
        std::error_code error;
        return m_cwd ? fs::path(*m_cwd) : fs::current_path(error);
    }

    fs::path resolve(std::string_view text, fs::path const& base) const
    {
        fs::path path(text);
        return child_view(path.is_relative() ? base / path : std::move(path), m_cwd);
    }

    Files take() { return { std::move(m_files), m_cwd }; }

private:
    void add_read(std::string text, fs::path const& path, ListKind list, int depth, std::string const& source)
    {
        auto const before = m_files.size();
        add(std::move(text), path, Access::read, source);
        if (m_files.size() == before || depth >= list_depth)
            return;
        // A list by its group's format, else by its first bytes: a member is a list only
        // when it says so, so a concat list's media are never read through.
        if (list == ListKind::none)
            list = sniffed(path);
        if (list == ListKind::none) {
            std::string_view const name = path.native();
            auto const ends_with = [&](std::string_view suffix) {
                return name.size() >= suffix.size()
                    && std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                        [](char a, char b) { return a == (b | 0x20); });
            };
            if (ends_with(".m3u8") || ends_with(".m3u"))
                list = ListKind::playlist;
            else if (ends_with(".mpd"))
                list = ListKind::manifest;
        }
        if (list != ListKind::none)
            read_list(path, list, depth + 1);
    }

    // An image sequence's names: %d, %0Nd, and %% for a percent sign.
    void add_pattern(fs::path const& path, std::string const& source)
    {
        if (regular(path))
            return;
        auto const name = path.filename().string();
        std::string expression;
        bool field = false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char const c = name[i];
            if (c == '%' && i + 1 < name.size() && name[i + 1] == '%') {
                expression += '%';
                ++i;
                continue;
            }
            if (c == '%') {
                auto j = i + 1;
                while (j < name.size() && name[j] >= '0' && name[j] <= '9')
                    ++j;
                if (j < name.size() && name[j] == 'd') {
                    expression += "[0-9]+";
                    field = true;
                    i = j;
                    continue;
                }
            }
            if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
                expression += '\\';
            expression += c;
        }
        if (!field)
            return;
        std::regex const pattern(expression);
        std::error_code error;
        for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error))
            if (std::regex_match(it->path().filename().string(), pattern) && regular(it->path()))
                add(it->path().filename().string(), it->path(), Access::read, source);
    }

    void add_glob(fs::path const& path, std::string const& source)
    {
        glob_t found {};
        if (::glob(path.c_str(), GLOB_NOSORT | GLOB_BRACE, nullptr, &found) == 0)
            for (std::size_t i = 0; i < found.gl_pathc; ++i)
                if (regular(found.gl_pathv[i]))
                    add(found.gl_pathv[i], found.gl_pathv[i], Access::read, source);
        ::globfree(&found);
    }

    // A concat list ("file 'name'" lines), a playlist (one name a line, "#" lines aside) or a
    // DASH manifest, read to its end as FFmpeg reads it: names are taken from the list's own
    // folder, a name with a protocol from the run's.
    void read_list(fs::path const& path, ListKind list, int depth)
    {
        auto const folder = path.parent_path();
        auto const source = path.filename().string();
        auto const member = [&](std::string_view name) {
            if (list == ListKind::concat && name.starts_with('#'))
                // A name that is only a fragment is the list's own name with it.
                add_read_word(path.string() + std::string(name), ListKind::none, depth, folder, source);
            else
                add_read_word(name, ListKind::none, depth, list == ListKind::urls || has_protocol(name) ? base() : folder, source);
        };
        std::vector<std::string> names;
        if (list == ListKind::manifest) {
            std::string text;
            for_each_line(path, [&](std::string_view line) {
                text.append(line).push_back('\n');
                return true;
            });
            names = manifest_files(text);
        }
        bool first = true;
        if (list != ListKind::manifest)
            for_each_line(path, [&](std::string_view line) {
                if (list == ListKind::concat) {
                    auto read = read_concat_line(line);
                    if (read.kind == ConcatLine::Kind::file)
                        names.push_back(std::move(read.name));
                    // FFmpeg opens no member of a list it refuses.
                    return read.kind != ConcatLine::Kind::refused;
                }
                line = records::trim_white_space(line);
                if (line.empty())
                    return true;
                if (list == ListKind::urls) {
                    names.emplace_back(line);
                    return true;
                }
                // A playlist starts with its tag, or FFmpeg reads none of it.
                if (std::exchange(first, false) && !line.starts_with("#EXTM3U"))
                    return false;
                if (!line.starts_with('#'))
                    names.emplace_back(line);
                else
                    // A tag's URI attribute (an init section, a key, a rendition) is read as a line is.
                    for (auto at = line.find("URI=\""); at != std::string_view::npos; at = line.find("URI=\"", at)) {
                        at += 5;
                        auto const end = line.find('"', at);
                        names.emplace_back(line.substr(at, end - at));
                        if (end == std::string_view::npos)
                            break;
                    }
                return true;
            });
        auto const ahead = prefetch(names, list == ListKind::urls ? base() : folder);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!ahead.paths.empty()) {
                m_hint_path = ahead.paths[i];
                m_hint = ahead.found[i];
            }
            member(names[i]);
        }
        m_hint_path = {};
    }

    // What a path is, by one lstat (and a stat only through a link), and what its first bytes
    // say it is when it is a regular file.
    struct Look {
        bool found = false;
        bool link = false;
        struct stat info {};
    };
    static Look look_at(char const* path)
    {
        Look seen;
        if (::lstat(path, &seen.info) == 0) {
            seen.link = S_ISLNK(seen.info.st_mode);
            seen.found = !seen.link || ::stat(path, &seen.info) == 0;
        }
        return seen;
    }
    struct Prefetched {
        Look look;
        ListKind kind = ListKind::none;
    };

    // The members of a long list looked at and sniffed on a few threads at once: the kernel's
    // lookups of many names in one folder are most of what such a list costs. The answers
    // stand in the order of the names; a name of a protocol or a fragment has none.
    struct Ahead {
        std::vector<std::string> paths;
        std::vector<Prefetched> found;
    };
    Ahead prefetch(std::vector<std::string> const& names, fs::path const& folder) const
    {
        constexpr std::size_t alone = 256;
        Ahead ahead;
        if (names.size() < alone)
            return ahead;
        ahead.paths.reserve(names.size());
        for (auto const& name : names)
            ahead.paths.push_back(name.starts_with('#') || has_protocol(name) ? std::string() : resolve(name, folder).native());
        ahead.found.resize(names.size());
        auto const workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
        auto const share = (names.size() + workers - 1) / workers;
        std::vector<std::jthread> threads;
        for (std::size_t from = 0; from < names.size(); from += share)
            threads.emplace_back([&ahead, from, share] {
                for (auto i = from; i < std::min(ahead.paths.size(), from + share); ++i) {
                    auto& found = ahead.found[i];
                    if (ahead.paths[i].empty())
                        continue;
                    found.look = look_at(ahead.paths[i].c_str());
                    if (found.look.found && S_ISREG(found.look.info.st_mode))
                        found.kind = list_kind_of(read_prefix(ahead.paths[i], list_sniff_bytes));
                }
            });
        threads.clear();
        return ahead;
    }

    ListKind sniffed(fs::path const& path)
    {
        if (!m_hint_path.empty() && m_hint_path == path.native())
            return m_hint.kind;
        return list_kind_of(read_prefix(path, list_sniff_bytes));
    }

    // What the last path looked at is: one lstat, and a stat only through a link, serve the
    // question whether it is a file, its identity and its resolution.
    Look const& look(fs::path const& path)
    {
        if (m_looked_at == path.native())
            return m_looked;
        m_looked_at = path.native();
        m_looked = !m_hint_path.empty() && m_hint_path == path.native() ? m_hint.look : look_at(path.c_str());
        return m_looked;
    }
    bool regular(fs::path const& path)
    {
        auto const& seen = look(path);
        return seen.found && S_ISREG(seen.info.st_mode);
    }
    std::string m_looked_at;
    Look m_looked;
    // The answer prefetched for the list member being added.
    std::string_view m_hint_path;
    Prefetched m_hint;

    std::optional<std::string> m_cwd;
    // Links resolved in a name's folder, once a folder: a command of thousands of files in one
    // folder walks that folder's path once.
    std::string resolved_of(fs::path const& path)
    {
        std::string_view const text = path.native();
        auto const slash = text.rfind('/');
        auto const name = slash == std::string_view::npos ? text : text.substr(slash + 1);
        if (slash == std::string_view::npos || name.empty() || name == "." || name == ".." || look(path).link)
            return resolved_path(path);
        // The members of a list stand in one folder: its resolution is kept at hand.
        auto const parent = text.substr(0, std::max<std::size_t>(slash, 1));
        if (parent != m_last_folder) {
            m_last_folder = parent;
            auto [folder, fresh] = m_folders.try_emplace(m_last_folder);
            if (fresh)
                folder->second = resolved_path(fs::path(m_last_folder));
            m_last_resolved = folder->second;
        }
        std::string resolved = m_last_resolved;
        if (!resolved.ends_with('/'))
            resolved += '/';
        return resolved.append(name);
    }

    // By access: read, write, may write.
    std::unordered_set<std::string> m_seen[3], m_named[3];
    std::set<std::string> m_graph_writes;
    std::unordered_map<std::string, std::string> m_folders;
    std::string m_last_folder, m_last_resolved;
    std::vector<File> m_files;
};

// The files FFmpeg makes beside an output without being told their names, a tee's slaves' too.
std::vector<std::string> default_companions(Group const& output)
{
    if (output.format == "tee")
        return tee_companions(output.word);
    if (output.files.size() != 1 || output.word != output.files.front())
        return {};
    std::vector<std::pair<std::string, std::string>> options;
    for (auto const& option : output.options)
        options.emplace_back(option.name.substr(1, option.name.find(':') - 1), option.value);
    return companion_files(output.files.front(), output.format, options);
}

}

File resolve_file(std::string text, std::filesystem::path path, Access access, std::string source)
{
    auto resolved = resolved_path(path);
    return file_at(std::move(text), std::move(path), std::move(resolved), access, std::move(source));
}

namespace {

std::string resolved_path(fs::path const& path)
{
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal().string() : resolved.string();
}

File file_at(std::string text, fs::path path, std::string resolved, Access access, std::string source)
{
    File file { std::move(text), std::move(path), std::move(resolved), std::nullopt, FileKind::missing, access, std::move(source) };
    struct stat info {};
    if (::stat(file.path.c_str(), &info) == 0) {
        file.identity = std::pair(info.st_dev, info.st_ino);
        file.kind = S_ISREG(info.st_mode) ? FileKind::regular : S_ISDIR(info.st_mode) ? FileKind::folder : FileKind::special;
    }
    return file;
}

}

std::vector<File> files_open_for_writing(pid_t root)
{
    std::vector<File> files;
    std::set<pid_t> seen;
    std::vector<pid_t> todo { root };
    while (!todo.empty()) {
        auto const pid = todo.back();
        todo.pop_back();
        if (pid <= 0 || !seen.insert(pid).second)
            continue;
        auto const proc = fs::path("/proc") / std::to_string(pid);
        std::error_code error;
        for (fs::directory_iterator it(proc / "task", error), end; !error && it != end; it.increment(error)) {
            std::istringstream children(read_kernel_file(it->path() / "children", 1 << 16));
            for (pid_t child = 0; children >> child;)
                todo.push_back(child);
        }
        for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
            // The link's own mode is the descriptor's: writable when it was opened for writing.
            struct stat link {};
            if (::lstat(it->path().c_str(), &link) != 0 || !(link.st_mode & S_IWUSR))
                continue;
            struct stat target {};
            if (::stat(it->path().c_str(), &target) != 0 || !S_ISREG(target.st_mode))
                continue;
            std::error_code link_error;
            auto const name = fs::read_symlink(it->path(), link_error);
            if (link_error || !name.is_absolute())
                continue;
            File file { name.string(), name, name.lexically_normal().string(), std::pair(target.st_dev, target.st_ino), FileKind::regular,
                Access::write, "open in the running task" };
            files.push_back(std::move(file));
        }
    }
    return files;
}

Result<std::optional<std::string>> working_folder(records::MediaTaskRequest const& task)
{
    if (!task.output_path)
        return std::nullopt;
    std::string_view path = records::trim_white_space(*task.output_path);
    // A URL names no folder here: the child keeps ours.
    if (path.starts_with("file:"))
        path.remove_prefix(5);
    else if (has_protocol(path))
        return std::nullopt;
    // A path ending in "/" is the folder itself: the page's output folder for a command that
    // names no output file (a null sink, the first pass of two), so it runs there too.
    std::string_view parent;
    if (path.size() > 1 && path.ends_with('/')) {
        parent = path;
    } else {
        // The output path's folder, its last part taken off; a bare name or a root has none.
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        auto const slash = path.rfind('/');
        if (path == "/" || slash == std::string_view::npos)
            return std::nullopt;
        parent = path.substr(0, slash);
    }
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    std::string const folder = parent.empty() ? std::string("/") : std::string(parent);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return folder;
    if (::stat(folder.c_str(), &info) == 0)
        return make_error(Code::invalid_argument, fmt::format("the output folder {} is not a folder", folder));
    // The default download folder is ours to make: a profile may never have had one.
    if (auto downloads = platform::downloads_dir();
        downloads && fs::path(*downloads).lexically_normal() == fs::path(folder).lexically_normal()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (!error)
            return folder;
    }
    // FFmpeg makes a folder its muxer fills in ("out_%v/", a -strftime_mkdir one): the child
    // runs in the nearest folder of it that is there, which the names are taken from.
    // A "%" that is no conversion ("100%") makes no folder.
    static std::regex const conversion("%[0-9]*[A-Za-z]");
    if (std::regex_search(folder, conversion))
        for (auto above = fs::path(folder).parent_path(); !above.empty(); above = above.parent_path()) {
            if (::stat(above.c_str(), &info) == 0)
                return S_ISDIR(info.st_mode) ? std::optional(above.string()) : std::nullopt;
            if (above == above.root_path())
                break;
        }
    // In our own folder the command's relative names would land beside us, reported as done.
    return make_error(Code::not_found, fmt::format("the output folder {} does not exist", folder));
}

Files resolve(Command const& command, records::MediaTaskRequest const& task, std::optional<std::string> cwd)
{
    Resolver resolver(cwd);
    // What the filters write first: a stats file of an earlier run is no file a graph reads.
    for (auto const& file : command.graph_writes)
        resolver.add_graph_write(file);
    for (auto const& input : command.inputs)
        resolver.add_input(input);
    // The page's own record of the inputs is taken from our folder.
    if (task.input_path) {
        std::string_view rest = *task.input_path;
        for (;;) {
            auto const separator = rest.find(" ; ");
            if (auto path = local_file(rest.substr(0, separator), std::nullopt))
                resolver.add(std::string(rest.substr(0, separator)), *path, Access::read, "input_path");
            if (separator == std::string_view::npos)
                break;
            rest.remove_prefix(separator + 3);
        }
    }
    for (auto const& option : command.option_reads)
        resolver.add_option_read(option.file, option.option);
    for (auto const& preset : command.presets)
        resolver.add_preset(preset.file, preset.option);
    std::vector<std::string> scripts;
    for (auto const& script : command.filter_scripts) {
        auto const path = resolver.resolve(script, resolver.base());
        resolver.add_read_word(script, ListKind::none, list_depth, resolver.base(), "filter script");
        // A script's graph is the file's text.
        if (names_regular_file(path)) {
            scripts.push_back(read_prefix(path, script_size_limit));
            for (auto const& file : graph_written_files(scripts.back()))
                resolver.add_graph_write(file);
        }
    }
    for (auto const& graph : command.filter_graphs)
        resolver.add_read_word(graph, ListKind::none, 0, resolver.base(), "filter graph", true);
    for (auto const& graph : scripts)
        resolver.add_read_word(graph, ListKind::none, 0, resolver.base(), "filter script", true);
    for (auto const& output : command.outputs) {
        // HLS fills "%v" with each variant's index or the name -var_stream_map gives it: any run.
        auto const lower = platform::ascii_lower(output.word);
        bool const variants = output.format == "hls" || (output.format.empty() && (lower.ends_with(".m3u8") || lower.ends_with(".m3u")));
        auto const clock = [&](std::string const& name) {
            return std::ranges::find(output.clock_files, name) != output.clock_files.end() || (variants && name.find("%v") != std::string::npos);
        };
        for (auto const& file : output.files)
            resolver.add_written(file, Access::write, "output", clock(file), file.find('%') == std::string::npos);
        for (auto const& file : output.option_files)
            resolver.add_written(file, Access::write, "option", clock(file));
        for (auto const& option : output.options)
            if (option.name == "-passlogfile" || option.name.starts_with("-passlogfile:"))
                for (auto const* suffix : { "-%d.log", "-%d.log.mbtree", "-%d.log.temp", "-%d.log.mbtree.temp" })
                    resolver.add_written(option.value + suffix, Access::write, option.name);
        bool const two_pass = std::ranges::any_of(output.options, [](Option const& option) { return option.name.starts_with("-pass"); });
        bool const log_named = std::ranges::any_of(output.options, [](Option const& option) { return option.name.starts_with("-passlogfile"); });
        if (two_pass && !log_named)
            for (auto const* name : { "ffmpeg2pass-%d.log", "ffmpeg2pass-%d.log.mbtree" })
                resolver.add_written(name, Access::write, "-pass");
        for (auto const& name : default_companions(output))
            resolver.add_written(name, Access::write, "beside " + output.word, clock(name));
        if (variants)
            resolver.add_deleted_segments(output);
    }
    for (auto const& file : command.global_files)
        resolver.add_written(file, Access::write, "option");
    for (auto const& file : command.clock_global_files)
        resolver.add_written(file, Access::write, "option", true);
    for (auto const& value : command.option_values)
        resolver.add_word_file(value, Access::may_write, "option value");
    // A folder's path (ending in "/") is the working folder, not a file written.
    if (task.output_path && !records::trim_white_space(*task.output_path).ends_with('/'))
        if (auto path = local_file(*task.output_path, std::nullopt))
            resolver.add(*task.output_path, *path, Access::may_write, "output_path");
    auto files = resolver.take();
    files.input_named_writes = command.input_named_writes;
    return files;
}

}
