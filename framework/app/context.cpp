/*
 * Parses version text strictly: it yields a SemanticVersion or nothing, never a half-filled one.
 * The suffixes are cut off from the right first, so that only the three numbers are left to split
 * at dots.
 */
#include "framework/app/context.hpp"

#include <charconv>

namespace ombrix::framework {

namespace {

std::optional<std::uint64_t> number(std::string_view text)
{
    // A lone "0" passes but "01" does not, so each number has one spelling.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Fails on a value beyond 64 bits, and on text left over, as in "3x".
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool identifiers_valid(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool const ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    // Refuses empty identifiers between dots, as in "a..b".
    return !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos;
}

}

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text)
{
    SemanticVersion version;
    // The build part goes first because it may hold a hyphen: "1.2.3+a-b" has build "a-b" and no
    // pre-release.
    if (auto const plus = text.find('+'); plus != std::string_view::npos) {
        version.build = text.substr(plus + 1);
        if (!identifiers_valid(version.build))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto const dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = text.substr(dash + 1);
        if (!identifiers_valid(version.pre_release))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* const parts[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto const dot = text.find('.');
        bool const last = i == 2;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        auto const value = number(text.substr(0, dot));
        if (!value)
            return std::nullopt;
        *parts[i] = *value;
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

}
