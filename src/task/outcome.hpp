#pragma once
// What a run's end means, read against its plan and the files, never from the child's words:
// an old entry the run changed or removed, a declared output that a run with exit status 0
// did not make or change, a temporary file left where an output was to be renamed from it.

#include "src/task/check.hpp"

#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace ombrix::task {

class Outcome {
public:
    // Taken before the start: the declared outputs' state is the one to compare with, and
    // the plan's old entries are the ones it listed before.
    explicit Outcome(Plan const& plan);

    // The task's words that name a held file, for the message of a run that failed.
    std::vector<std::string> const& held_words() const { return m_held_words; }
    // The first old entry of the plan's watched ones that is gone or not as it was, but for
    // those a task started since writes (theirs: its words name them).
    std::optional<std::string> changed_old_entry(std::vector<File> const& written_since = {}) const;
    // After an exit status of 0: the first declared output left as it was, or not made, or
    // a "NAME.tmp" left beside an output that was not there before.
    std::optional<std::string> unwritten_output() const;

private:
    bool holds(std::string_view name) const;

    std::optional<std::string> m_cwd;
    std::unordered_set<std::string> m_files, m_folders;
    std::vector<std::string> m_held_words;
    struct Before {
        std::string text;
        std::string path;
        std::optional<struct stat> info;
    };
    std::vector<Before> m_declared;
    // The written files' temporary names that were not there before; for an old entry kept
    // read-only, "NAME.tmp" left beside it is a rename onto it that the kernel refused.
    std::vector<Before> m_temporary;
    std::vector<OldEntry> m_watched;
};

}
