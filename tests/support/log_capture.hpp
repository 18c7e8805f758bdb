#pragma once
// The log of one test, captured in a file of its own.

#include "framework/log/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <fstream>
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

}
