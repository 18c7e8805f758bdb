/*
 * Maps the folder numbers used by the page to paths on this machine. read_base_directory checks a
 * JSON number and turns it into a BaseDirectory, which resolve_base_directory then resolves from
 * XDG variables, platform lookups or the running program's location. The paths are only worked
 * out; nothing here creates a folder.
 */
#include "framework/plugins/base_directory.hpp"

#include "framework/ipc/args.hpp"
#include "platform/paths.hpp"

#include <cstdlib>
#include <unistd.h>

namespace ombrix::framework {

namespace fs = std::filesystem;

namespace {

// $NAME when it is an absolute path, else home / fallback.
Result<fs::path> xdg_dir(char const* name, char const* fallback)
{
    // An empty or relative value is ignored: XDG_CACHE_HOME=cache gives .cache under the home
    // folder.
    if (auto const* value = std::getenv(name); value && value[0] == '/')
        return fs::path(value);
    auto home = TRY(platform::home_dir());
    return home / fallback;
}

Result<fs::path> executable_dir()
{
    std::error_code error;
    // Linux adds " (deleted)" to this link once the program file is removed; parent_path drops the
    // last component, so the folder still comes out right.
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error(Code::not_found, "unknown path");
    return exe.parent_path();
}

}

Result<fs::path> resolve_base_directory(BaseDirectory directory, std::string_view identifier)
{
    std::string const app(identifier);
    switch (directory) {
    case BaseDirectory::Cache:
        return xdg_dir("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config:
        return xdg_dir("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
        return platform::local_data_dir();
    case BaseDirectory::Download:
        return platform::downloads_dir();
    case BaseDirectory::Resource:
        return executable_dir();
    case BaseDirectory::Temp:
        return platform::temp_dir();
    case BaseDirectory::AppConfig:
        return TRY(xdg_dir("XDG_CONFIG_HOME", ".config")) / app;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
        return TRY(platform::local_data_dir()) / app;
    case BaseDirectory::AppCache:
        return TRY(xdg_dir("XDG_CACHE_HOME", ".cache")) / app;
    case BaseDirectory::AppLog:
        return TRY(platform::local_data_dir()) / app / "logs";
    case BaseDirectory::Font:
        return TRY(platform::local_data_dir()) / "fonts";
    case BaseDirectory::Home:
        return platform::home_dir();
    case BaseDirectory::Runtime:
        // There is no fallback for this folder: an unset or relative variable ends in "unknown
        // path".
        if (auto const* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/')
            return fs::path(value);
        break;
    case BaseDirectory::Executable:
        return xdg_dir("XDG_BIN_HOME", ".local/bin");
    // Audio, Document, Picture, Public, Video, Desktop and Template have no mapping and end in the
    // error below.
    default:
        break;
    }
    return make_error(Code::not_found, "unknown path");
}

Result<BaseDirectory> read_base_directory(nlohmann::json const& value)
{
    // Template, 23, is the upper bound because it is the last enumerator. A folder added after it
    // needs this bound moved, and the one on baseDir in the fs plugin.
    auto const number = TRY(read_integer_up_to(value, static_cast<std::uint64_t>(BaseDirectory::Template)));
    if (number == 0)
        return make_error(Code::invalid_argument, "invalid value: integer `0`");
    return BaseDirectory(number);
}

}
