#include "src/commands/shell.hpp"

#include "framework/json/utf8.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/ascii.hpp"
#include "platform/line_splitter.hpp"
#include "platform/machine_id.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "platform/time.hpp"
#include "src/commands/zip_writer.hpp"
#include "src/records/log_targets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::commands {

namespace fs = std::filesystem;

namespace {

// Fixed for this application: every machine's id is mixed with it, so the device id is
// ours alone and says nothing about the machine id itself.
constexpr platform::Id128 device_app_id = { 0xf3, 0xa2, 0x06, 0xa3, 0x58, 0x55, 0x48, 0x57, 0xae, 0x35, 0x03, 0xc5,
    0xac, 0x53, 0xc2, 0xa1 };

// At most cap bytes of the text, its start and its end, with a visible mark when cut.
std::string capped(std::string_view text, std::size_t cap)
{
    if (text.size() <= cap)
        return std::string(text);
    auto const kept = platform::shortened({ .text = std::string(text) }, cap);
    return fmt::format("{}...[{} bytes cut]...{}", kept.text, kept.dropped, kept.tail);
}

// A backslash is a character of a name here; made a slash it may form a part that an unpacker
// takes as the root, this folder or its parent: such a part becomes "_", so that no entry
// lands outside the folder it is unpacked into.
std::string contained_name(std::string name)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto const slash = name.find('/', start);
        auto const part = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += part.empty() || part == "." || part == ".." ? "_" : std::string(part);
        if (slash == std::string::npos)
            return out;
        out += '/';
        start = slash + 1;
    }
}

std::string entry_name(fs::path const& file, fs::path const& folder)
{
    auto const slashed = [](std::string name) {
        std::ranges::replace(name, '\\', '/');
        return contained_name(std::move(name));
    };
    auto relative = file.lexically_relative(folder).string();
    if (json::is_valid_utf8(relative))
        return slashed(std::move(relative));
    auto bare = file.filename().string();
    if (json::is_valid_utf8(bare))
        return slashed(std::move(bare));
    return "log.txt";
}

}

asio::awaitable<Result<std::string>> get_device_id()
{
    auto id = platform::app_specific_machine_id("/etc/machine-id", device_app_id);
    if (!id)
        co_return make_error(id.error().code, "failed to get device id: " + id.error().message);
    co_return std::move(*id);
}

log::Level client_log_level(std::string_view level)
{
    // Only the ASCII words decide; no other character lowers to one of their letters.
    auto const lower = platform::ascii_lower(level);
    if (lower == "warn")
        return log::Level::Warn;
    if (lower == "info")
        return log::Level::Info;
    return log::Level::Error;
}

std::string client_log_message(ClientLogReport const& report, ClientLogCaps const& caps)
{
    std::string meta;
    if (report.meta && !report.meta->is_null())
        meta = report.meta->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("[CLIENT:{}] {} | url={} | ts={} | stack={} | meta={}", capped(report.category, caps.category),
        capped(report.message, caps.message), capped(report.url.value_or(""), caps.url), report.timestamp.value_or(0),
        capped(report.stack.value_or(""), caps.stack), capped(meta, caps.meta));
}

asio::awaitable<Result<std::monostate>> report_client_log(ClientLogReport report)
{
    log::write(client_log_level(report.level), records::commands_log_target, client_log_message(report));
    co_return std::monostate {};
}

Result<void> collect_log_files(fs::path const& folder, std::vector<fs::path>& files)
{
    std::error_code error;
    (void)fs::status(folder, error);
    if (error)
        return {};
    fs::directory_iterator it(folder, error);
    if (error)
        return make_error(Code::io, error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return make_error(Code::io, error.message());
        auto const& entry = *it;
        // A link to a folder is passed over; links to files are followed like files.
        if (entry.is_symlink(error) && entry.is_directory(error))
            continue;
        if (entry.is_directory(error))
            TRY_VOID(collect_log_files(entry.path(), files));
        else if (entry.is_regular_file(error))
            files.push_back(entry.path());
    }
    if (error)
        return make_error(Code::io, error.message());
    return {};
}

namespace {

// The archive file. A failed export leaves it as it stands, holding what was written.
class ArchiveFile {
public:
    ArchiveFile(platform::Fd fd, fs::path path)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
    {
    }
    int fd() const { return m_fd.get(); }
    fs::path const& path() const { return m_path; }
    Result<void> close()
    {
        int const fd = m_fd.release();
        if (::close(fd) != 0)
            return std::unexpected(from_errno("close", errno));
        return {};
    }

private:
    platform::Fd m_fd;
    fs::path m_path;
};

// Exclusively: never truncates or follows what someone else put in the shared folder.
Result<ArchiveFile> create_archive(fs::path const& temp_dir, std::int64_t seconds)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto const name = attempt == 0 ? fmt::format("ombrix-logs-{}.zip", seconds)
                                       : fmt::format("ombrix-logs-{}-{}.zip", seconds, attempt);
        auto path = temp_dir / name;
        platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd)
            return ArchiveFile(std::move(fd), std::move(path));
        if (errno != EEXIST)
            return std::unexpected(from_errno(path.string(), errno));
    }
    return make_error(Code::io, "every archive name of this second is taken");
}

// What the walk found may have become something else since: it is judged again by what is
// opened, without waiting on it. None when it is no regular file now.
Result<std::optional<platform::Fd>> open_log_file(fs::path const& file)
{
    auto opened = platform::open_regular_file(file);
    if (!opened && opened.error().code == Code::invalid_argument)
        return std::nullopt;
    if (!opened) {
        // The system's text alone: the path stands in the brackets.
        std::string_view text = opened.error().message;
        if (auto const named = file.string() + ": "; text.starts_with(named))
            text.remove_prefix(named.size());
        return make_error(Code::io, fmt::format("open log file failed ({}): {}", file.string(), text));
    }
    return std::move(*opened);
}

Result<void> copy_into(ZipWriter& zip, fs::path const& file, int fd)
{
    char buffer[64 * 1024];
    Result<void> result;
    for (;;) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = make_error(Code::io, fmt::format("zip write failed ({}): {}", file.string(), std::strerror(errno)));
            break;
        }
        if (n == 0)
            break;
        if (auto written = zip.write(buffer, static_cast<std::size_t>(n)); !written) {
            result = make_error(Code::io, fmt::format("zip write failed ({}): {}", file.string(), written.error().message));
            break;
        }
    }
    return result;
}

}

Result<std::string> write_log_archive(LogArchiveOptions const& options)
{
    auto const& folder = options.log_dir;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return make_error(Code::io, "create app_log_dir failed: " + error.message());

    std::vector<fs::path> files;
    if (auto collected = collect_log_files(folder, files); !collected)
        return make_error(Code::io, "collect logs failed: " + collected.error().message);
    return write_log_archive(options, files);
}

Result<std::string> write_log_archive(LogArchiveOptions const& options, std::vector<fs::path> const& files)
{
    auto const& folder = options.log_dir;
    if (files.empty())
        return make_error(Code::not_found, "no log files found");

    auto const seconds = std::max<std::int64_t>(options.now_ms, 0) / 1000;
    auto archive = create_archive(options.temp_dir, seconds);
    if (!archive)
        return make_error(Code::io, "create zip failed: " + archive.error().message);

    // One time for every entry, taken after the archive exists.
    auto made = ZipWriter::create(archive->fd(), now_ms() / 1000);
    if (!made)
        return make_error(Code::io, "create zip failed: " + made.error().message);
    auto& zip = *made;
    std::size_t taken = 0;
    for (auto const& file : files) {
        auto fd = open_log_file(file);
        if (fd && !*fd)
            continue;
        // The entry is begun before the file is read: a file that cannot be opened leaves
        // its entry, empty, in the archive that is kept.
        if (auto started = zip.start_entry(entry_name(file, folder)); !started)
            return make_error(Code::io, "zip start_file failed: " + started.error().message);
        if (!fd)
            return std::unexpected(std::move(fd).error());
        TRY_VOID(copy_into(zip, file, (*fd)->get()));
        ++taken;
    }
    if (taken == 0) {
        // Nothing was a log file after all: the archive was never more than a name.
        ::unlink(archive->path().c_str());
        return make_error(Code::not_found, "no log files found");
    }
    if (auto finished = zip.finish(); !finished)
        return make_error(Code::io, "zip finish failed: " + finished.error().message);
    if (auto closed = archive->close(); !closed)
        return make_error(Code::io, "zip finish failed: " + closed.error().message);
    return json::to_valid_utf8(archive->path().string());
}

asio::awaitable<Result<std::string>> export_logs_archive(framework::AppHandle)
{
    auto result = co_await framework::join_blocking("export_logs_archive", []() -> Result<std::string> {
        auto folder = log::app_log_dir();
        if (!folder)
            return make_error(folder.error().code, "resolve app_log_dir failed: " + folder.error().message);
        return write_log_archive({ .log_dir = *folder, .temp_dir = platform::temp_dir(), .now_ms = now_ms() });
    });
    co_return result;
}

}
