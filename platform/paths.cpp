/*
 * Works out per-user folders from the environment, with the password database or fixed names as
 * fallback, and also splits PATH values and creates private folder chains. The folder lookups only
 * build paths: they neither create the folder nor check that it exists. Nothing is cached, so a
 * change to the environment shows in the next call.
 */
#include "platform/paths.hpp"

#include "platform/regular_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

// A variable set to empty text counts as unset. The pointer refers to the environment itself, so
// callers copy the text before anything changes that variable.
char const* non_empty_env(char const* name)
{
    char const* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}

Result<std::filesystem::path> home_dir()
{
    if (auto const* home = non_empty_env("HOME"))
        return std::filesystem::path(home);
    if (auto const* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return make_error(Code::not_found, "home directory not found");
}

Result<std::filesystem::path> local_data_dir()
{
    // A relative value is ignored, since its meaning would depend on the working folder.
    if (auto const* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    auto home = TRY(home_dir());
    return home / ".local" / "share";
}

Result<void> create_private_directories(std::filesystem::path const& folder)
{
    std::error_code error;
    auto const absolute = std::filesystem::absolute(folder, error);
    if (error)
        return make_error(Code::io, "mkdir " + folder.string() + ": " + error.message());
    std::filesystem::path current;
    // Walks down from the root: for /a/b, current is /, then /a, then /a/b, so each parent exists
    // before its child is made.
    for (auto const& part : absolute.lexically_normal()) {
        current /= part;
        if (part.empty() || current == current.root_path() || ::mkdir(current.c_str(), 0700) == 0)
            continue;
        int const failure = errno;
        // Tried only after mkdir fails, so a folder another process has just made is accepted. The
        // check follows links, so a link to a folder passes too.
        if (failure == EEXIST && std::filesystem::is_directory(current, error))
            continue;
        // When something other than a folder has the name, ENOTDIR says more than "file exists".
        return std::unexpected(from_errno("mkdir " + current.string(), failure == EEXIST ? ENOTDIR : failure));
    }
    return {};
}

std::filesystem::path temp_dir()
{
    if (auto const* tmp = non_empty_env("TMPDIR"))
        return std::filesystem::path(tmp);
    return "/tmp";
}

Result<std::filesystem::path> downloads_dir()
{
    auto home = TRY(home_dir());
    // user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
    std::filesystem::path config = home / ".config";
    if (auto const* xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    // Read only when it is a regular file: a FIFO there would hold the read.
    std::string text;
    // If the file cannot be opened, text stays empty and the search below falls through to the
    // default.
    if (auto file = open_regular_file(config / "user-dirs.dirs")) {
        char buffer[4096];
        for (;;) {
            auto const got = ::read(file->get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // The key ends with the opening quote, so the line needs at least one more character;
        // otherwise that same quote would pass as the closing one.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // The leading slash has to go, because joining an absolute path would replace home:
        // "$HOME/Downloads" leaves "/Downloads", then "Downloads" below home.
        if (value.starts_with("$HOME"))
            return home / std::filesystem::path(value.substr(5)).relative_path();
        if (value.starts_with("/"))
            return std::filesystem::path(value);
    }
    return home / "Downloads";
}

// The results are views into path, so its text must outlive them. "/usr/bin::bin:/bin" gives
// "/usr/bin" and "/bin", in search order.
std::vector<std::string_view> path_search_folders(std::string_view path)
{
    std::vector<std::string_view> folders;
    for (;;) {
        auto const colon = path.find(':');
        auto const folder = path.substr(0, colon);
        if (folder.starts_with('/'))
            folders.push_back(folder);
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    return folders;
}

}
