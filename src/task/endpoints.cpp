#include "src/task/endpoints.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <string_view>
#include <sys/stat.h>

namespace ombrix::task {

namespace {

// The port FFmpeg's URL splitter reads after a ":" (atoi: blanks, a sign, digits, the long
// cut to an int), so leading zeros or 2^32 past the port still name it.
std::optional<int> port_after(std::string_view word, std::size_t colon)
{
    auto at = colon + 1;
    while (at < word.size() && std::string_view(" \t\n\v\f\r").find(word[at]) != std::string_view::npos)
        ++at;
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-'))
        negative = word[at++] == '-';
    if (at >= word.size() || word[at] < '0' || word[at] > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at)
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(word[at] - '0'), LONG_MAX);
    auto const wide = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return static_cast<int>(static_cast<std::uint32_t>(wide));
}

// Digits a pattern fills in where FFmpeg expands one (an image sequence's or a segment's "%d",
// a clock's "%S"): the ports it can make, leading zeros and one wrap past 2^32 included.
bool pattern_names(std::string_view word, std::size_t colon, std::vector<int> const& ports)
{
    std::string pattern = "0*";
    bool filled = false;
    for (auto at = colon + 1; at < word.size();) {
        if (word[at] >= '0' && word[at] <= '9') {
            pattern += word[at++];
        } else if (word[at] == '%' && at + 1 < word.size()) {
            auto end = at + 1;
            while (end < word.size() && std::string_view("0123456789-+ #.").find(word[end]) != std::string_view::npos)
                ++end;
            if (end >= word.size() || !((word[end] | 0x20) >= 'a' && (word[end] | 0x20) <= 'z'))
                break;
            pattern += "[0-9]*";
            filled = true;
            at = end + 1;
        } else {
            break;
        }
    }
    if (!filled)
        return false;
    std::regex const made(pattern);
    for (auto const port : ports)
        for (std::int64_t wrap = 0; wrap < 4; ++wrap)
            if (std::regex_match(std::to_string(port + (wrap << 32)), made))
                return true;
    return false;
}

// The word as FFmpeg may read it further: a tee's slave list and a filter's option value drop
// quotes and take the character after a "\" as it is, a filter graph inside an option twice.
std::vector<std::string> readings(std::string_view word)
{
    auto const unquote = [](std::string_view text) {
        std::string read;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] == '\\' && at + 1 < text.size())
                read += text[++at];
            else if (text[at] != '\'' && text[at] != '"')
                read += text[at];
        }
        return read;
    };
    std::vector<std::string> read { std::string(word) };
    for (int round = 0; round < 2; ++round)
        if (auto next = unquote(read.back()); next != read.back())
            read.push_back(std::move(next));
    return read;
}

// Whether a URL's scheme stands at the start of word or after a list's separator or an
// option's "=": only there does a pattern's "%" make a port.
bool names_scheme(std::string_view word)
{
    static std::regex const scheme(R"((^|[|\]=;,])[A-Za-z][A-Za-z0-9+.-]*:)");
    return std::regex_search(word.begin(), word.end(), scheme);
}

bool same_file(std::filesystem::path const& path, struct stat const& wanted)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino;
}

struct Socket {
    struct stat info;
    // Its path and the path the kernel resolves it to, for a name a pattern makes.
    std::vector<std::string> paths;
};

// Whether path, a pattern whose conversions FFmpeg fills in (an image sequence's "%d"), can
// make one of the socket's paths.
bool pattern_makes(std::string const& path, Socket const& socket)
{
    static std::regex const conversion("%[0-9]*[A-Za-z]");
    if (!std::regex_search(path, conversion))
        return false;
    std::string pattern;
    for (std::size_t at = 0; at < path.size(); ++at) {
        std::smatch found;
        auto const rest = path.substr(at);
        if (path[at] == '%' && std::regex_search(rest, found, conversion, std::regex_constants::match_continuous)) {
            // A number's digits, or a clock's text.
            pattern += rest[static_cast<std::size_t>(found.length(0)) - 1] == 'd' ? "[0-9]+" : "[^/]+";
            at += static_cast<std::size_t>(found.length(0)) - 1;
        } else {
            if (std::string_view(R"(\^$.|?*+()[]{})").find(path[at]) != std::string_view::npos)
                pattern += '\\';
            pattern += path[at];
        }
    }
    std::regex const made(pattern);
    return std::ranges::any_of(socket.paths, [&](std::string const& name) { return std::regex_match(name, made); });
}

// Whether the text after "unix:" (up to any separator a list may put after it) is the socket.
bool names_socket(std::string_view rest, std::optional<std::string> const& cwd, Socket const& socket)
{
    for (std::size_t end = 0; end <= rest.size(); ++end) {
        if (end < rest.size() && std::string_view("|,;'\" \\]?").find(rest[end]) == std::string_view::npos)
            continue;
        std::filesystem::path path(rest.substr(0, end));
        if (!path.empty() && path.is_relative() && cwd)
            path = std::filesystem::path(*cwd) / path;
        if (!path.empty() && (same_file(path, socket.info) || pattern_makes(path.lexically_normal().string(), socket)))
            return true;
    }
    return false;
}

}

Result<void> check_endpoints(Command const& command, std::optional<std::string> const& cwd, services::OwnFiles const& own)
{
    std::vector<Socket> sockets;
    for (auto const& socket : own.sockets)
        if (struct stat info {}; ::stat(socket.c_str(), &info) == 0) {
            std::error_code error;
            auto const resolved = std::filesystem::canonical(socket, error);
            sockets.push_back({ info, { socket.lexically_normal().string(), error ? socket.string() : resolved.string() } });
        }
    auto const refused = [](std::string_view word) {
        return make_error(Code::invalid_argument,
            fmt::format("the word {} reaches the program's running instance: a task may not hand it a command line", word));
    };
    auto const reaches = [&](std::string_view word) {
        bool const url = names_scheme(word);
        for (auto colon = word.find(':'); colon != std::string_view::npos; colon = word.find(':', colon + 1)) {
            if (auto const port = port_after(word, colon); port && std::ranges::find(own.ports, *port) != own.ports.end())
                return true;
            if (url && pattern_names(word, colon, own.ports))
                return true;
        }
        auto const lower = platform::ascii_lower(word);
        for (auto at = lower.find("unix:"); at != std::string::npos; at = lower.find("unix:", at + 1))
            for (auto const& socket : sockets)
                if (names_socket(word.substr(at + 5), cwd, socket))
                    return true;
        return false;
    };
    auto const reaches_any = [&](std::string_view word) {
        return std::ranges::any_of(readings(word), reaches);
    };
    auto const check_word = [&](std::string_view word) -> Result<void> {
        if (reaches_any(word))
            return refused(word);
        return {};
    };
    auto const check_group = [&](Group const& group) -> Result<void> {
        TRY_VOID(check_word(group.word));
        for (auto const& option : group.options)
            TRY_VOID(check_word(option.value));
        return {};
    };
    for (auto const& group : command.inputs)
        TRY_VOID(check_group(group));
    for (auto const& group : command.outputs)
        TRY_VOID(check_group(group));
    for (auto const* words : { &command.filter_graphs, &command.option_values, &command.global_files })
        for (auto const& word : *words)
            TRY_VOID(check_word(word));
    for (auto const& option : command.trailing)
        TRY_VOID(check_word(option.value));
    // A graph read from a file is words FFmpeg reads as much as one typed inline.
    for (auto const& script : command.filter_scripts) {
        auto path = std::filesystem::path(script);
        if (path.is_relative() && cwd)
            path = std::filesystem::path(*cwd) / path;
        std::ifstream file(path, std::ios::binary);
        std::string const text { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
        if (reaches_any(text))
            return refused(script);
    }
    return {};
}

}
