/*
 * Records the state of the disk before a run and compares it with the disk afterwards, so that the
 * result is judged by files. The constructor must therefore run before the child starts: it
 * gathers what the task may not write, and notes the state of its outputs and the temporary names
 * still free. The two checks then look at the same paths again and return the first mismatch as a
 * message, or nothing when they find none.
 */
#include "src/task/outcome.hpp"

#include <algorithm>
#include <filesystem>

namespace ombrix::task {

namespace {

// Device and inode tell a replaced file from the old one even at equal size and time; the
// nanoseconds help to tell a quick rewrite in place. Mode and owner are not compared, so a change
// of kind is the caller's to check.
bool same_state(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
        && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}

Outcome::Outcome(Plan const& plan)
    : m_cwd(plan.files->cwd)
    , m_watched(plan.watched)
{
    for (auto const& path : plan.own) {
        std::error_code error;
        auto const resolved = std::filesystem::canonical(path, error);
        if (error)
            continue;
        (std::filesystem::is_directory(resolved, error) ? m_folders : m_files).insert(resolved.string());
    }
    // What the task reads was resolved once, with its kind: a list's members are not looked
    // up again here.
    for (auto const& file : plan.files->files)
        if (file.access == Access::read && (file.kind == FileKind::regular || file.kind == FileKind::folder))
            (file.kind == FileKind::folder ? m_folders : m_files).insert(file.resolved);
    // Resolved at their tasks' claims: one stat each says what is there now.
    for (auto const& path : plan.running) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            (S_ISDIR(info.st_mode) ? m_folders : m_files).insert(path.string());
    }
    for (auto const& file : plan.files->files) {
        if (file.access == Access::read)
            continue;
        if (holds(file.resolved) && std::ranges::find(m_held_words, file.text) == m_held_words.end())
            m_held_words.push_back(file.text);
        if (file.declared && file.access == Access::write && file.kind != FileKind::special && file.kind != FileKind::folder) {
            Before before { file.text, file.path.string(), std::nullopt };
            struct stat info {};
            // An output missing now keeps an empty info, and its mere existence is enough later;
            // one that exists must differ from this state.
            if (::stat(before.path.c_str(), &info) == 0)
                before.info = info;
            m_declared.push_back(std::move(before));
        }
        if (file.access == Access::write && file.kind != FileKind::special && file.kind != FileKind::folder
            && !file.resolved.contains('%')) {
            // Only a name free now is remembered, since a file already there would prove nothing
            // about this run. For out.m3u8 that name is out.m3u8.tmp; lstat makes a dangling link
            // count as taken too.
            Before temporary { file.text, file.resolved + ".tmp", std::nullopt };
            struct stat info {};
            if (::lstat(temporary.path.c_str(), &info) != 0)
                m_temporary.push_back(std::move(temporary));
        }
    }
    // A muxer's own name the words do not show (a playlist beside a manifest) is kept, and
    // FFmpeg says nothing of the rename that failed: its temporary file does.
    std::vector<std::string> temporaries;
    temporaries.reserve(plan.kept.size());
    for (auto const& kept : plan.kept)
        temporaries.push_back(kept.string() + ".tmp");
    // Unless the words write that name themselves.
    auto const written = writes_paths(plan.files->files, temporaries);
    // One index ties kept, temporaries and written together, so a name is moved out only after
    // writes_paths has read them all.
    for (std::size_t i = 0; i < plan.kept.size(); ++i) {
        struct stat info {};
        if (!written[i] && ::lstat(temporaries[i].c_str(), &info) != 0)
            m_temporary.push_back({ plan.kept[i].string(), std::move(temporaries[i]), std::nullopt });
    }
}

// The name need not exist: weakly_canonical resolves the part that does and keeps the rest, so an
// output not made yet can be tested. With cwd /w and the folder /w/in held, "in/new/a.png" becomes
// /w/in/new/a.png and is found at its second parent.
bool Outcome::holds(std::string_view name) const
{
    std::filesystem::path path(name);
    if (path.is_relative() && m_cwd)
        path = std::filesystem::path(*m_cwd) / path;
    std::error_code error;
    auto const resolved = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    if (m_files.contains(resolved.string()))
        return true;
    for (auto at = resolved.parent_path(); !at.empty(); at = at.parent_path()) {
        if (m_folders.contains(at.string()))
            return true;
        // The root is its own parent: without this the climb would never end.
        if (at == at.parent_path())
            break;
    }
    return false;
}

std::optional<std::string> Outcome::changed_old_entry(std::vector<File> const& written_since) const
{
    for (auto const& before : m_watched) {
        std::optional<std::string> changed;
        struct stat now {};
        if (::lstat(before.path.c_str(), &now) != 0)
            changed = before.path.string() + " was there before the task and is gone";
        else if (!same_state(before.info, now) || (now.st_mode & S_IFMT) != (before.info.st_mode & S_IFMT))
            changed = before.path.string() + " was there before the task and was changed";
        else if (before.target) {
            // The link itself is as it was; stat follows it to compare the file behind it.
            struct stat target {};
            if (::stat(before.path.c_str(), &target) != 0 || !same_state(*before.target, target))
                changed = "the file " + before.path.string() + " leads to, there before the task, was changed";
        }
        // A change to a name that a later task writes is excused, and the search goes on to the
        // next entry.
        if (changed && !writes_path(written_since, before.path.string()))
            return changed;
    }
    return std::nullopt;
}

std::optional<std::string> Outcome::unwritten_output() const
{
    for (auto const& before : m_declared) {
        struct stat info {};
        if (::stat(before.path.c_str(), &info) != 0)
            return "the output " + before.text + " was not made";
        if (before.info && same_state(*before.info, info))
            return "the output " + before.text + " was not written";
    }
    // Written under a temporary name and renamed at the end: the rename did not happen.
    for (auto const& temporary : m_temporary) {
        struct stat info {};
        if (::lstat(temporary.path.c_str(), &info) == 0)
            return "the output " + temporary.text + " was not written";
    }
    return std::nullopt;
}

}
