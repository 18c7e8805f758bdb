#pragma once
// A temporary folder with a recording xdg-open first on PATH: each call appends one line,
// the program's name then each argument in brackets.

#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::tests {

class RecordingOpener {
public:
    RecordingOpener()
    {
        std::filesystem::create_directories(m_root / "bin");
        auto script = m_root / "bin/xdg-open";
        // The line is written in one go, so a reader never takes half of it for a call.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "line=$(basename \"$0\"); for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                                 "printf '%s\\n' \"$line\" >> \"$OMBRIX_TEST_RECORD\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", ((m_root / "bin").string() + ":" + m_old_path).c_str(), 1);
        setenv("OMBRIX_TEST_RECORD", record().c_str(), 1);
    }
    ~RecordingOpener()
    {
        setenv("PATH", m_old_path.c_str(), 1);
    }

    std::filesystem::path root() const { return m_root; }
    std::filesystem::path record() const { return m_root / "record"; }

    // Waits (a minute at most: the opener is a process of its own, slow on a busy machine)
    // until `count` calls are recorded.
    std::vector<std::string> calls(size_t count = 1) const
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 6000; ++i) {
            lines.clear();
            std::ifstream file(record());
            for (std::string line; std::getline(file, line);)
                lines.push_back(line);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

private:
    tests::TempDir m_temp { "ombrix-opener" };
    std::filesystem::path const m_root = m_temp.path();
    std::string m_old_path;
};

}
