#pragma once
// What a run's end means, read against its plan: a write the sandbox refused, told by the
// kernel's own error texts on a line naming a held file, and a declared output that a run
// with exit status 0 did not make or change.

#include "src/task/check.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace ombrix::task {

class Outcome {
public:
    // Taken before the start: the declared outputs' state is the one to compare with.
    explicit Outcome(Plan const& plan);

    // A line of the child's that says a write to a held file was refused.
    bool refused(std::string_view line) const;
    // The task's words that name a held file: FFmpeg's line does not always name it.
    std::vector<std::string> const& held_words() const { return m_held_words; }
    // After an exit status of 0: the first declared output left as it was, or not made.
    std::optional<std::string> unwritten_output() const;

private:
    bool holds(std::string_view name) const;

    std::optional<std::string> m_cwd;
    std::set<std::string> m_files, m_folders;
    std::vector<std::string> m_held_words;
    struct Before {
        std::string text;
        std::string path;
        std::optional<struct stat> info;
    };
    std::vector<Before> m_declared;
};

}
