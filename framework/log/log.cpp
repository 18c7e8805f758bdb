/*
 * Turns a record into one escaped line and sends it to standard output and, when a folder is set,
 * to a size-limited file. The free functions reach the installed Logger through an atomic pointer,
 * or a standard-output fallback until install has run. Logger filters by target and formats, then
 * hands the line to LogFileSink, which guards its descriptor, size count and unwritten bytes with
 * its own lock. A failed file write is reported on standard error, and the unwritten bytes wait
 * for the next line.
 */
#include "framework/log/log.hpp"

#include "platform/fd.hpp"
#include "platform/new_file.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::log {

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumeration.
    return "TRACE";
}

LogSettings app_settings(std::filesystem::path log_dir)
{
    return LogSettings {
        .global_level = Level::Info,
        .target_levels = { { std::string(sql_target), Level::Warn }, { std::string(sql_query_target), Level::Warn } },
        .to_stdout = true,
        .file_dir = std::move(log_dir),
        .file_name = "OmbriX.log",
        .max_file_size = 40'000,
        .clock = {},
    };
}

Result<std::filesystem::path> app_log_dir()
{
    auto dir = platform::local_data_dir();
    if (!dir)
        return make_error(Code::not_found, "unknown path");
    return *dir / "com.ombrix" / "logs";
}

std::string escape_controls(std::string_view text)
{
    // Needs a non-empty rest, as it reads front(). The separators are matched as whole UTF-8
    // sequences, because a byte such as 0x85 can also be the tail of an ordinary character.
    auto const needs = [](std::string_view rest) {
        auto const byte = static_cast<unsigned char>(rest.front());
        return byte < 0x20 || byte == 0x7F || rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8")
            || rest.starts_with("\xE2\x80\xA9");
    };
    // Text without anything to escape is found by this scan and copied in one go.
    std::size_t i = 0;
    while (i < text.size() && !needs(text.substr(i)))
        ++i;
    if (i == text.size())
        return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        auto const rest = text.substr(i);
        auto const byte = static_cast<unsigned char>(rest.front());
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (rest.starts_with("\xC2\x85")) {
            out += "\\u{85}";
            // The loop's own ++i skips the other byte of the sequence; the three-byte separators
            // below add 2 for the same reason.
            i += 1;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            out += rest[2] == '\xA8' ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else {
            out += rest.front();
        }
    }
    return out;
}

std::string format_line(std::int64_t time_ms, Level level, std::string_view target, std::string_view message)
{
    // Times before the epoch are clamped to it, and milliseconds are cut off: 1999 gives second 1.
    std::time_t const seconds = static_cast<std::time_t>(std::max<std::int64_t>(time_ms, 0) / 1000);
    std::tm utc {};
    // gmtime_r fills the local tm, so threads formatting at once share no buffer.
    gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, level_name(level), escape_controls(target),
        escape_controls(message));
}

// ---- the file output

LogFileSink::LogFileSink(std::filesystem::path path, std::uint64_t max_size)
    : m_path(std::move(path))
    , m_max_size(max_size)
{
}

LogFileSink::~LogFileSink()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::unique_ptr<LogFileSink>> LogFileSink::create(std::filesystem::path path, std::uint64_t max_size)
{
    std::unique_ptr<LogFileSink> sink(new LogFileSink(std::move(path), max_size));
    TRY_VOID(sink->open());
    // A file left full by an earlier run is started anew here, before the first line arrives.
    if (sink->m_size >= sink->m_max_size)
        TRY_VOID(sink->rotate());
    return sink;
}

namespace {

Result<platform::Fd> new_log_file(std::filesystem::path const& path)
{
    auto fd = TRY(platform::create_new_file(path, 0600));
    // Appending, should another process of ours write the same log meanwhile.
    if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
        return std::unexpected(from_errno(fmt::format("create {}", path.string()), errno));
    return fd;
}

// Appended to, as a log is across runs, only while the path names a regular file of this
// user with one name. Whatever else stands there (a link, a hard link to another file, a
// FIFO no reader will open) is replaced by a new file, never written through or waited on.
Result<platform::Fd> open_log_file(std::filesystem::path const& path)
{
    // O_NOFOLLOW makes a link fail, and O_NONBLOCK keeps a FIFO from blocking the open. The checks
    // below use the descriptor rather than the path, so they describe the very file that will be
    // written.
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) != 0)
        return std::unexpected(from_errno(fmt::format("stat {}", path.string()), errno));
    if (fd && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid())
        return fd;
    // ENOENT: none yet; ELOOP: a link; ENXIO: a FIFO without a reader.
    if (!fd && errno != ENOENT && errno != ELOOP && errno != ENXIO)
        return std::unexpected(from_errno(fmt::format("open {}", path.string()), errno));
    return new_log_file(path);
}

}

Result<void> LogFileSink::open()
{
    auto fd = TRY(open_log_file(m_path));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(from_errno(fmt::format("stat {}", m_path.string()), errno));
    // The sink owns the raw descriptor from here on, so open() must run only while m_fd is -1, or
    // the earlier descriptor would leak.
    m_fd = fd.release();
    // Appending keeps the old content, so the count towards the limit starts at the file's present
    // length.
    m_size = static_cast<std::uint64_t>(info.st_size);
    return {};
}

Result<void> LogFileSink::rotate()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Reset before the new file is made: if that fails, the next write opens again and the
        // destructor does not close a stale number.
        m_fd = -1;
    }
    auto fd = TRY(new_log_file(m_path));
    m_fd = fd.release();
    m_size = 0;
    return {};
}

Result<void> LogFileSink::write(std::string_view line)
{
    // Covers m_pending, m_fd and m_size. open() and rotate() take no lock themselves and rely on
    // this one, which is not recursive.
    std::lock_guard guard(m_lock);
    // Queued before anything can fail, so a line survives a failed open or rotation and goes out
    // ahead of the next one.
    m_pending.append(line);
    if (m_fd < 0)
        TRY_VOID(open());
    // With a limit of 40000, a size of 39950 and 60 bytes pending, 40010 is too much and the file
    // starts anew. An empty file is exempt, so a line longer than the limit is still written
    // whole.
    if (m_size != 0 && m_size + m_pending.size() > m_max_size)
        TRY_VOID(rotate());
    std::size_t done = 0;
    while (done < m_pending.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done.
        auto const n = ::write(m_fd, m_pending.data() + done, m_pending.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved because close may change errno before the error is built.
            int const saved = errno;
            // Keep what did not reach the file for the next line; the file is reopened then.
            m_pending.erase(0, done);
            m_size += done;
            ::close(m_fd);
            m_fd = -1;
            return std::unexpected(from_errno(fmt::format("write {}", m_path.string()), saved));
        }
        done += static_cast<std::size_t>(n);
    }
    m_size += done;
    m_pending.clear();
    return {};
}

// ---- the logger

Logger::Logger(LogSettings settings)
    : m_settings(std::move(settings))
{
    if (!m_settings.clock)
        m_settings.clock = [] { return now_ms(); };
    // Becomes the most verbose limit of all targets, since a larger Level is less severe: global
    // Info with one target at Debug gives Debug. Logger::write uses it to drop records without
    // searching the targets.
    m_overall = m_settings.global_level;
    for (auto const& [target, level] : m_settings.target_levels)
        m_overall = std::max(m_overall, level);
}

Logger::~Logger() = default;

Result<std::unique_ptr<Logger>> Logger::create(LogSettings settings)
{
    std::unique_ptr<Logger> logger(new Logger(std::move(settings)));
    if (auto const& dir = logger->m_settings.file_dir) {
        // The log holds the user's commands and paths: this user's only.
        if (auto created = platform::create_private_directories(*dir); !created)
            return make_error(Code::io, fmt::format("create {}: {}", dir->string(), created.error().message));
        logger->m_file = TRY(LogFileSink::create(*dir / logger->m_settings.file_name, logger->m_settings.max_file_size));
    }
    return logger;
}

Level Logger::limit_for(std::string_view target) const
{
    auto const& levels = m_settings.target_levels;
    // With a repeated target, the first entry wins.
    auto find = [&](std::string_view name) -> std::optional<Level> {
        for (auto const& [key, level] : levels)
            if (key == name)
                return level;
        return std::nullopt;
    };
    if (levels.empty())
        return m_settings.global_level;
    if (auto level = find(target))
        return *level;
    // Longest leading part first: "a::b::c" tries "a::b", then "a".
    for (auto end = target.rfind("::"); end != std::string_view::npos && end > 0; end = target.rfind("::", end - 1))
        if (auto level = find(target.substr(0, end)))
            return *level;
    return m_settings.global_level;
}

void Logger::write(Level level, std::string_view target, std::string_view message)
{
    if (level > m_overall || !enabled(level, target))
        return;
    auto const line = format_line(m_settings.clock(), level, target, message);
    if (m_settings.to_stdout) {
        // Released before the file is written, so lines from two threads may stand in a different
        // order in the two outputs.
        std::lock_guard guard(m_stdout_lock);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (m_file) {
        // Reported on standard error, since logging it would come back to the same failing file.
        // The line already ends in a newline.
        if (auto written = m_file->write(line); !written)
            std::fprintf(stderr, "log file write failed: %s; line: %.*s", written.error().message.c_str(),
                int(line.size()), line.data());
    }
}

// ---- the process's log

namespace {

std::atomic<Logger*> g_logger { nullptr };

Logger& fallback()
{
    // Built once, even when threads race here. Default settings name no folder, so create has
    // nothing to fail on and value() holds. The release leaves it alive through program exit.
    static Logger* logger = Logger::create(LogSettings {}).value().release();
    return *logger;
}

Logger& current()
{
    // Acquire pairs with the release store in install(), so a thread that sees the pointer also
    // sees the finished Logger.
    if (auto* logger = g_logger.load(std::memory_order_acquire))
        return *logger;
    return fallback();
}

}

void install(std::unique_ptr<Logger> logger)
{
    // Deliberately never freed: another thread may be inside the previous one.
    g_logger.store(logger.release(), std::memory_order_release);
}

Result<void> init_app_log()
{
    auto dir = app_log_dir();
    auto logger = dir ? Logger::create(app_settings(*dir)) : std::unexpected(dir.error());
    if (logger) {
        install(std::move(*logger));
        return {};
    }
    // A folder that cannot be written (a full disk, a read-only data folder) must not keep
    // the program from starting: the log goes to standard output alone.
    auto settings = app_settings({});
    // app_settings stored an empty path, which still counts as a folder being set; without the
    // reset, create would try to make it.
    settings.file_dir.reset();
    install(Logger::create(std::move(settings)).value());
    // Returned once the replacement log is installed, so the caller can already log this error.
    return std::unexpected(logger.error());
}

void write(Level level, std::string_view target, std::string_view message)
{
    // The logger is looked up per call, so a newly installed one takes effect from the next
    // record.
    current().write(level, target, message);
}

bool enabled(Level level, std::string_view target)
{
    return current().enabled(level, target);
}

}
