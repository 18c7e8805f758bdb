#pragma once
// The application log: one facility, written to standard output and to the log file.

#include <fmt/format.h>
#include <string_view>

namespace ombrix::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Writes one record when the target's level lets it through.
void write(Level level, std::string_view target, std::string_view message);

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
    write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}
