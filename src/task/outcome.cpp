#include "src/task/outcome.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ombrix::task {

namespace {

// The kernel's words for a write the binds refused: a read-only bind, a bound file renamed
// or removed, a node it may not make.
std::vector<std::string> const& refusal_texts()
{
    static auto const texts = [] {
        std::vector<std::string> list;
        for (int code : { EROFS, EBUSY, EACCES, EPERM })
            list.emplace_back(std::strerror(code));
        return list;
    }();
    return texts;
}

bool same_state(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
        && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}

Outcome::Outcome(Plan const& plan)
    : m_cwd(plan.files.cwd)
{
    for (auto const* paths : { &plan.own, &plan.read_only }) {
        for (auto const& path : *paths) {
            std::error_code error;
            auto const resolved = std::filesystem::canonical(path, error);
            if (error)
                continue;
            (std::filesystem::is_directory(resolved, error) ? m_folders : m_files).insert(resolved.string());
        }
    }
    // Resolved at their tasks' claims: one stat each says what is there now.
    for (auto const& path : plan.running) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            (S_ISDIR(info.st_mode) ? m_folders : m_files).insert(path.string());
    }
    for (auto const& file : plan.files.files) {
        if (file.access == Access::read)
            continue;
        if (holds(file.resolved) && std::ranges::find(m_held_words, file.text) == m_held_words.end())
            m_held_words.push_back(file.text);
        if (file.declared && file.access == Access::write && file.kind != FileKind::special && file.kind != FileKind::folder) {
            Before before { file.text, file.path.string(), std::nullopt };
            struct stat info {};
            if (::stat(before.path.c_str(), &info) == 0)
                before.info = info;
            m_declared.push_back(std::move(before));
        }
    }
}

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
        if (at == at.parent_path())
            break;
    }
    return false;
}

bool Outcome::refused(std::string_view line) const
{
    auto const& texts = refusal_texts();
    auto const text = std::ranges::find_if(texts, [&](auto const& known) { return line.find(known) != std::string_view::npos; });
    if (text == texts.end())
        return false;
    // A read-only file system is only ever a bind of ours here; the other texts need the name.
    if (*text == texts.front() && !m_held_words.empty())
        return true;
    // The name is quoted, or stands before the system's text, or after the last ": ".
    std::vector<std::string_view> names;
    for (std::size_t open = line.find('\''); open != std::string_view::npos; open = line.find('\'', open + 1)) {
        auto const close = line.find('\'', open + 1);
        if (close == std::string_view::npos)
            break;
        names.push_back(line.substr(open + 1, close - open - 1));
        open = close;
    }
    if (auto const at = line.find(": " + *text); at != std::string_view::npos) {
        auto name = line.substr(0, at);
        if (auto const tag = name.rfind("] "); tag != std::string_view::npos)
            name.remove_prefix(tag + 2);
        names.push_back(name);
    }
    if (auto const colon = line.rfind(": "); colon != std::string_view::npos)
        names.push_back(line.substr(colon + 2));
    return std::ranges::any_of(names, [&](std::string_view name) { return !name.empty() && holds(name); });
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
    return std::nullopt;
}

}
