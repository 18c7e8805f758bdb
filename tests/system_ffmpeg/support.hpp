#pragma once
// Fixtures of the probe tests: the log captured in a file, environment variables set for
// one test, and executable scripts in a folder.

#include "framework/log/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::tests {

// The log of one test: "LEVEL message" per line, the date and target left out.
class LogCapture {
public:
    LogCapture()
    {
        auto settings = log::app_settings(m_dir.path());
        settings.to_stdout = false;
        settings.max_file_size = 1 << 30;
        log::install(log::Logger::create(std::move(settings)).value());
    }
    ~LogCapture() { log::install(log::Logger::create(log::LogSettings {}).value()); }

    std::vector<std::string> lines() const
    {
        std::ifstream in(m_dir / "OmbriX.log", std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
            auto const level_end = line.find(']', 23);
            auto const target_end = line.find("] ", level_end);
            lines.push_back(line.substr(23, level_end - 23) + " " + line.substr(target_end + 2));
        }
        return lines;
    }

private:
    TempDir m_dir;
};

// Sets (or, with none, unsets) a variable and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(char const* name, std::optional<std::string> const& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        apply(value);
    }
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    void apply(std::optional<std::string> const& value)
    {
        if (value)
            ::setenv(m_name, value->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

    char const* m_name;
    std::optional<std::string> m_old;
};

inline std::filesystem::path write_script(std::filesystem::path const& path, std::string const& text,
    std::filesystem::perms perms = std::filesystem::perms(0755))
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, perms);
    return path;
}

}
