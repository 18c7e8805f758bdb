#include "src/task/files_read.hpp"

#include "platform/ascii.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <fstream>
#include <glob.h>
#include <regex>
#include <set>
#include <string_view>
#include <sys/stat.h>

namespace ombrix::task {

namespace {

namespace fs = std::filesystem;

// Lists read from a concat list or playlist, nested no deeper than this.
constexpr int list_depth = 2;
// Bytes read of a file that may be a list.
constexpr std::uintmax_t list_size_limit = 16 * 1024 * 1024;
// Where a name may begin or end inside a word: the separators of protocols, lists,
// filter graphs and their options.
constexpr std::string_view separators = "|,:;=[]'\" \t\n\\";
// Separators one name may hold; a longer run is not tried.
constexpr std::size_t spanned_separators = 64;
// Levels of backslash escapes taken off a word: the graph's and its filter options'.
constexpr int escape_levels = 2;

bool names_regular_file(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_filter_option(std::string_view option)
{
    auto const name = option.substr(0, option.find(':'));
    return name == "-vf" || name == "-af" || name == "-filter" || name == "-filter_complex" || name == "-lavfi"
        || name == "-filter_script" || name == "-filter_complex_script";
}

class Reader {
public:
    explicit Reader(std::optional<std::string> const& cwd)
    {
        std::error_code error;
        m_base = cwd ? fs::path(*cwd) : fs::current_path(error);
    }

    fs::path resolve(std::string_view text, fs::path const& base) const
    {
        fs::path path(text);
        return path.is_relative() ? base / path : path;
    }

    void add_file(fs::path const& path, bool concat_list, int depth)
    {
        if (!m_seen.insert(path.lexically_normal().string()).second)
            return;
        m_files.push_back(path);
        if (depth < list_depth)
            read_list(path, concat_list, depth + 1);
    }

    // One word that may name files: itself, its pieces, its pattern or glob.
    void add_word(std::string_view word, bool concat_list, int depth, fs::path const& base, int unescaped = 0)
    {
        if (word.empty())
            return;
        auto const add_if_file = [&](std::string_view piece) {
            if (auto const path = resolve(piece, base); names_regular_file(path))
                add_file(path, concat_list, depth);
        };
        add_if_file(word);
        // A name may hold a separator itself (a space, a comma, a colon), so every run
        // between two separators is tried, not only the shortest: "concat:my clip.mp4".
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (separators.find(word[i]) != std::string_view::npos)
                cuts.push_back(i);
        cuts.push_back(word.size());
        std::size_t from = 0;
        for (auto first = cuts.begin(); first != cuts.end(); from = *first++ + 1) {
            auto end = first;
            for (std::size_t spanned = 0; end != cuts.end() && spanned <= spanned_separators; ++end, ++spanned)
                if (*end > from && *end - from < word.size())
                    add_if_file(word.substr(from, *end - from));
            // The shortest piece may be a pattern; a walk of its folder each, so only these.
            if (auto const piece = word.substr(from, *first - from); piece.find('%') != std::string_view::npos) {
                auto const path = resolve(piece, base);
                if (!names_regular_file(path))
                    add_pattern(path);
            }
        }
        if (word.find_first_of("*?[{") != std::string_view::npos)
            add_glob(resolve(word.starts_with("file:") ? word.substr(5) : word, base));
        // A filter graph's escapes, a level at a time: "movie=a\,b.mp4" reads "a,b.mp4".
        if (word.find('\\') != std::string_view::npos && unescaped < escape_levels) {
            std::string plain;
            for (std::size_t i = 0; i < word.size(); ++i)
                if (word[i] != '\\' || ++i < word.size())
                    plain += word[i];
            add_word(plain, concat_list, depth, base, unescaped + 1);
        }
    }

    void add_input(std::string_view value, std::string_view format)
    {
        bool const list = format == "concat" || value.starts_with("concatf:");
        add_word(value, list, 0, m_base);
        // A playlist by its format, whatever its name ends in.
        if (format == "hls")
            if (auto const path = resolve(value, m_base); names_regular_file(path))
                read_list(path, false, 1, true);
    }

    void add_filter(std::string_view value) { add_word(value, false, 0, m_base); }

    std::vector<fs::path> take() { return std::move(m_files); }

private:
    // An image sequence's names: %d, %0Nd, and %% for a percent sign.
    void add_pattern(fs::path const& path)
    {
        auto const name = path.filename().string();
        std::string expression;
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
                    i = j;
                    continue;
                }
            }
            if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
                expression += '\\';
            expression += c;
        }
        std::regex const pattern(expression);
        std::error_code error;
        for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error))
            if (std::regex_match(it->path().filename().string(), pattern) && names_regular_file(it->path()))
                add_file(it->path(), false, list_depth);
    }

    void add_glob(fs::path const& path)
    {
        glob_t found {};
        if (::glob(path.c_str(), GLOB_NOSORT | GLOB_BRACE, nullptr, &found) == 0)
            for (std::size_t i = 0; i < found.gl_pathc; ++i)
                if (names_regular_file(found.gl_pathv[i]))
                    add_file(found.gl_pathv[i], false, list_depth);
        ::globfree(&found);
    }

    // A concat list ("file 'name'" lines) or a playlist (one name a line, "#" lines aside):
    // names are taken from the list's own folder.
    void read_list(fs::path const& path, bool concat_list, int depth, bool is_playlist = false)
    {
        auto const extension = platform::ascii_lower(path.extension().string());
        bool const playlist = is_playlist || extension == ".m3u8" || extension == ".m3u";
        std::error_code error;
        if (fs::file_size(path, error) > list_size_limit || error)
            return;
        std::ifstream in(path);
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string_view text = line;
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            if (first && text.starts_with("ffconcat"))
                concat_list = true;
            first = false;
            if (!concat_list && !playlist)
                return;
            auto const folder = path.parent_path();
            if (concat_list && text.starts_with("file ")) {
                add_word(unquote(text.substr(5)), true, depth, folder);
            } else if (playlist && !text.empty() && !text.starts_with('#')) {
                add_word(text, false, depth, folder);
            }
        }
    }

    // The concat list's quoting: '...' and backslash escapes.
    static std::string unquote(std::string_view text)
    {
        std::string out;
        bool quoted = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char const c = text[i];
            if (c == '\'')
                quoted = !quoted;
            else if (c == '\\' && !quoted && i + 1 < text.size())
                out += text[++i];
            else if (!quoted && (c == ' ' || c == '\t'))
                break;
            else
                out += c;
        }
        return out;
    }

    fs::path m_base;
    std::set<std::string> m_seen;
    std::vector<fs::path> m_files;
};


// The text of a filter script, none past the size a list may have.
std::string read_script(fs::path const& path)
{
    std::error_code error;
    if (!names_regular_file(path) || fs::file_size(path, error) > list_size_limit || error)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}

std::vector<std::filesystem::path> files_read(std::vector<std::string> const& args, std::optional<std::string> const& cwd)
{
    Reader reader(cwd);
    std::string_view format;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view const word = args[i];
        if (!takes_value(word) || i + 1 >= args.size())
            continue;
        std::string_view const value = args[++i];
        if (word == "-f") {
            format = value;
        } else if (word == "-i") {
            reader.add_input(value, format);
            format = {};
        } else if (is_filter_option(word)) {
            reader.add_filter(value);
            // A script's graph is the file's text.
            if (word.starts_with("-filter_script") || word.starts_with("-filter_complex_script"))
                reader.add_filter(read_script(reader.resolve(value, cwd ? fs::path(*cwd) : fs::current_path())));
        }
    }
    return reader.take();
}

}
