#pragma once
// The application log: one facility, written to standard output and to the log file.

#include "platform/error.hpp"
#include "platform/time.hpp"

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::log {

// Most to least severe; a record passes a limit when it is at least as severe.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Targets of the SQL layer, held at Warn so that every query does not reach the log.
inline constexpr std::string_view sql_target = "ombrix::sql";
inline constexpr std::string_view sql_query_target = "ombrix::sql::query";

struct LogSettings {
    Level global_level { Level::Info };
    // Checked by exact target, then by the longest leading part before a "::".
    std::vector<std::pair<std::string, Level>> target_levels;
    bool to_stdout { true };
    // The folder of the log file; none writes no file.
    std::optional<std::filesystem::path> file_dir;
    std::string file_name { "OmbriX.log" };
    std::uint64_t max_file_size { 40'000 };
    // Milliseconds since the Unix epoch; tests pin it.
    Clock clock;
};

// The settings the application runs with: Info, the SQL targets at Warn, both outputs.
LogSettings app_settings(std::filesystem::path log_dir);

// local application-data folder / com.ombrix / logs.
Result<std::filesystem::path> app_log_dir();

// The text with every control character written as an escape: CR, LF and tab as \r, \n
// and \t, the other C0 controls and DEL as \xNN, and NEL, LINE and PARAGRAPH SEPARATOR as
// \u{...}. Other bytes stay as they are.
std::string escape_controls(std::string_view text);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", in UTC, with the target and message
// escaped, so that one record is always one line whatever a name in it holds.
std::string format_line(std::int64_t time_ms, Level level, std::string_view target, std::string_view message);

// The file output: appends whole lines and starts the file anew ("keep one") before a
// line that would take it past the maximum size.
class LogFileSink {
public:
    static Result<std::unique_ptr<LogFileSink>> create(std::filesystem::path path, std::uint64_t max_size);
    ~LogFileSink();

    Result<void> write(std::string_view line);
    std::filesystem::path const& path() const { return m_path; }

private:
    LogFileSink(std::filesystem::path path, std::uint64_t max_size);
    Result<void> open();
    Result<void> rotate();

    std::mutex m_lock;
    std::filesystem::path m_path;
    int m_fd { -1 };
    std::uint64_t m_size { 0 };
    std::uint64_t m_max_size;
    // Bytes of a line not yet written; a failed write leaves them for the next line.
    std::string m_pending;
};

class Logger {
public:
    // Fails when the log folder or file cannot be made.
    static Result<std::unique_ptr<Logger>> create(LogSettings settings);
    ~Logger();

    Level limit_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return level <= limit_for(target); }
    void write(Level level, std::string_view target, std::string_view message);

private:
    explicit Logger(LogSettings settings);

    LogSettings m_settings;
    Level m_overall { Level::Info };
    std::mutex m_stdout_lock;
    std::unique_ptr<LogFileSink> m_file;
};

// Makes logger the process's log. Earlier loggers stay alive (a thread may still be
// writing through one); installing happens a handful of times per process.
void install(std::unique_ptr<Logger> logger);

// Sets up the application's log (app_settings in app_log_dir()) and installs it. When the
// log file cannot be made, a log to standard output alone is installed and the error is
// returned.
Result<void> init_app_log();

// Writes one record when the target's level lets it through. Before a log is installed,
// records at Info and above go to standard output only.
void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level, std::string_view target);

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Debug, target))
        write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Trace, target))
        write(Level::Trace, target, fmt::format(format, std::forward<Args>(args)...));
}

}
