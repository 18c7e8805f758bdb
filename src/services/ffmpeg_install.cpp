#include "src/services/ffmpeg_install.hpp"

#include "framework/json/utf8.hpp"
#include "platform/ascii.hpp"
#include "platform/elf.hpp"
#include "platform/fd.hpp"
#include "src/services/download_paths.hpp"
#include "src/services/folder_walk.hpp"
#include "src/services/system_ffmpeg.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

using platform::Fd;

constexpr std::string_view executable_name = "ffmpeg";

// The executable's name, in any ASCII case (pkg/FFmpeg, bin/FFMPEG), as the Windows search
// takes "ffmpeg.exe".
bool is_executable_name(std::string const& name)
{
    return json::is_valid_utf8(name) && platform::ascii_lower(name) == executable_name;
}

// A name someone may have meant for the executable: told apart in the message when it is
// the only kind found (a Windows "ffmpeg.exe").
bool is_near_name(std::string const& name)
{
    return json::is_valid_utf8(name) && platform::ascii_lower(name) == "ffmpeg.exe";
}

// Executable for everyone, writable by the owner: never a setuid, setgid or sticky bit.
Result<void> make_executable(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(from_errno(path.string(), errno));
    struct stat info {};
    Result<void> result;
    if (::fstat(fd, &info) != 0)
        result = std::unexpected(from_errno(path.string(), errno));
    else if (!S_ISREG(info.st_mode))
        result = make_error(Code::io, fmt::format("{} is not a regular file", path.string()));
    else if (::fchmod(fd, 0755) != 0)
        result = std::unexpected(from_errno(path.string(), errno));
    ::close(fd);
    return result;
}

}

fs::path extraction_folder(fs::path const& ffmpeg_folder, std::string_view row_key)
{
    return ffmpeg_folder / "extracted" / keyed_dir_name(row_key);
}

Result<fs::path> find_ffmpeg_executable(fs::path const& root)
{
    std::optional<Error> refused;
    // Inside one folder the name as spelled here comes first, then any ASCII case: of two
    // spellings that both run (a wrapper script beside the build), the folder's listing order
    // must not choose. A folder's files still come before its sub-folders.
    auto const rank = [](fs::directory_entry const& entry, fs::file_type type) -> std::optional<unsigned> {
        auto const name = entry.path().filename().string();
        if (type != fs::file_type::regular)
            return std::nullopt;
        if (name == executable_name)
            return 0;
        if (is_executable_name(name) || is_near_name(name))
            return 1;
        return std::nullopt;
    };
    auto const found = first_file_below(root, rank, [&](fs::directory_entry const& entry) {
        // Named as it stands in the archive.
        auto const shown = json::to_valid_utf8(entry.path().lexically_relative(root).string());
        Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        auto runs = fd ? platform::check_runs_here(fd.get(), shown) : Result<void>(std::unexpected(from_errno(shown, errno)));
        bool const named = is_executable_name(entry.path().filename().string());
        if (runs && named)
            return true;
        if (!refused)
            refused = runs ? Error { Code::not_found, fmt::format("{} is not named {}, as the executable is here", shown, executable_name) }
                           : std::move(runs).error();
        return false;
    });
    if (found)
        return *found;
    if (!refused)
        return make_error(Code::not_found, std::string(executable_not_found_text));
    return make_error(Code::not_found, fmt::format("{}: {}", executable_not_found_text, refused->message));
}

namespace {

// A bare download is taken by the same answer as an archive's member: an error page saved
// under an executable's name is no program, nor a build for another machine.
Result<void> check_runnable(fs::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::unexpected(from_errno(path.string(), errno));
    if (auto runs = platform::check_runs_here(fd.get(), path.filename().string()); !runs)
        return make_error(runs.error().code, "downloaded file " + runs.error().message);
    return {};
}

Result<fs::path> install_into(fs::path const& archive, fs::path const& folder, std::string const& lower, bool bare,
    UnpackLimits const& limits)
{
    if (bare) {
        // Into the row's own folder, so that no other row's download can replace it.
        auto const target = folder / archive.filename();
        if (::rename(archive.c_str(), target.c_str()) != 0)
            return std::unexpected(from_errno(target.string(), errno));
        TRY_VOID(make_executable(target));
        return target;
    }

    if (lower.ends_with(".zip")) {
        TRY_VOID(unpack_archive(archive, ArchiveFormat::zip, folder, limits));
    } else if (lower.ends_with(".tar.xz") || lower.ends_with(".txz")) {
        TRY_VOID(unpack_archive(archive, ArchiveFormat::tar_xz, folder, limits));
    } else if (lower.ends_with(".tar.gz")) {
        // A tarball, not an executable squeezed into gzip.
        TRY_VOID(unpack_archive(archive, ArchiveFormat::tar_gz, folder, limits));
    } else if (lower.ends_with(".gz")) {
        TRY(gunzip_file(archive, folder, "ffmpeg", limits));
    } else if (lower.ends_with(".7z")) {
        // Whatever the reader's reason, the way out is another format of the same build.
        // A cancel is no reason and keeps its own text.
        auto unpacked = unpack_archive(archive, ArchiveFormat::seven_zip, folder, limits);
        if (!unpacked && unpacked.error().code == Code::cancelled)
            return std::unexpected(std::move(unpacked).error());
        if (!unpacked)
            return make_error(Code::unsupported, fmt::format("7z extraction failed: {}. try a zip/tar.xz source", unpacked.error().message));
    } else {
        return make_error(Code::invalid_argument, "unsupported archive format: " + lower);
    }

    auto const found = TRY(find_ffmpeg_executable(folder));
    TRY_VOID(make_executable(found));
    return found;
}

}

Result<fs::path> install_ffmpeg_archive(fs::path const& archive, fs::path const& ffmpeg_folder, std::string_view row_key,
    UnpackLimits const& limits)
{
    auto const file_name = archive.filename().string();
    auto const lower = json::is_valid_utf8(file_name) ? platform::ascii_lower(file_name) : std::string();
    auto const dot = lower.rfind('.');
    bool const bare = dot != std::string::npos && dot != 0 && lower.substr(dot + 1) == "exe";
    if (bare)
        TRY_VOID(check_runnable(archive));

    auto const folder = extraction_folder(ffmpeg_folder, row_key);
    TRY_VOID(remove_tree(folder));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(from_error_code(folder.string(), error));

    auto installed = install_into(archive, folder, lower, bare, limits);
    // The bytes pass before the loader and the mount have had their say: a build is installed
    // only once it has answered, started as every task of it will be.
    if (installed && !json::is_valid_utf8(installed->string())) {
        // The row keeps the path as text and the page hands it back as such: another name in
        // its place would be recorded installed and name nothing, or another file.
        installed = make_error(Code::invalid_argument,
            fmt::format("the build's path {} is not UTF-8 text, so no row can name it", json::to_valid_utf8(installed->string())));
    }
    if (installed) {
        auto const shown = json::to_valid_utf8(installed->lexically_relative(folder).string());
        if (auto answered = version_answer(installed->string(), shown); !answered)
            installed = make_error(answered.error().code, "the build does not run here: " + answered.error().message);
    }
    // What a failed installation unpacked is of no use and may be large.
    if (!installed)
        (void)remove_tree(folder);
    return installed;
}

}
