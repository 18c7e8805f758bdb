/*
 * Reads an update endpoint's JSON reply and decides whether it offers a release newer than the
 * running version. read_release parses the version, orders it with compare_versions and, only for
 * a newer one, collects the package's url and signature. The platform key it is given picks the
 * member of `platforms` to read; update_platform builds that key from the system and architecture
 * fixed at compile time. The signature is passed on as the text it came as, to be verified by the
 * caller.
 */
#include "framework/updater/release.hpp"

#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace ombrix::framework {

std::string_view update_os()
{
    return "linux";
}

std::string_view update_arch()
{
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#else
#error "no update architecture is named for this build"
#endif
}

std::string_view update_platform()
{
    // Kept in a static because the returned view must point at text that outlives the call.
    static std::string const platform = fmt::format("{}-{}", update_os(), update_arch());
    return platform;
}

namespace {

// The parts are views into text, whose characters have to outlive them. "rc.1" gives "rc" and "1";
// an empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto const dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::optional<std::uint64_t> numeric(std::string_view part)
{
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so "1a" converts but ends early; the end test makes
    // it text.
    if (ec != std::errc {} || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

int compare_pre_release(std::string_view a, std::string_view b)
{
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    auto const left = split_dots(a);
    auto const right = split_dots(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        auto const x = numeric(left[i]);
        auto const y = numeric(right[i]);
        if (x && y) {
            if (*x != *y)
                return *x < *y ? -1 : 1;
        } else if (x || y) {
            // A numeric identifier ranks below a textual one: "1" comes before "beta".
            return x ? -1 : 1;
        } else if (auto const order = left[i].compare(right[i]); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    // With all shared parts equal, the longer list ranks higher: "alpha" is below "alpha.1".
    return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

std::optional<std::string> text_member(nlohmann::json const& object, char const* key)
{
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

}

int compare_versions(SemanticVersion const& a, SemanticVersion const& b)
{
    for (auto [x, y] : { std::pair { a.major, b.major }, { a.minor, b.minor }, { a.patch, b.patch } }) {
        if (x != y)
            return x < y ? -1 : 1;
    }
    return compare_pre_release(a.pre_release, b.pre_release);
}

Result<std::optional<Release>> read_release(nlohmann::json const& body, SemanticVersion const& current, std::string_view platform)
{
    if (!body.is_object())
        return make_error(Code::invalid_argument, std::string(invalid_release_text));
    auto version_text = text_member(body, "version");
    if (!version_text)
        return make_error(Code::invalid_argument, std::string(invalid_release_text));
    // A leading "v" is common in release tags.
    std::string_view bare = *version_text;
    if (bare.starts_with('v'))
        bare.remove_prefix(1);
    auto const version = SemanticVersion::parse(bare);
    if (!version)
        return make_error(Code::invalid_argument, std::string(invalid_release_text));
    // An equal or older version is no error and no offer. This comes before url and signature are
    // read, so such a reply may lack both.
    if (compare_versions(*version, current) <= 0)
        return std::optional<Release> {};

    Release release;
    release.version = std::string(bare);
    release.notes = text_member(body, "notes");
    release.pub_date = text_member(body, "pub_date");
    release.raw = body;
    nlohmann::json const* source = &body;
    // Once `platforms` is present the top level is no fallback: a missing or malformed entry is an
    // error even when a top-level url exists.
    if (auto const platforms = body.find("platforms"); platforms != body.end()) {
        auto const entry = platforms->is_object() ? platforms->find(std::string(platform)) : platforms->end();
        if (!platforms->is_object() || entry == platforms->end() || !entry->is_object())
            return make_error(Code::not_found,
                fmt::format("the platform `{}` was not found on the response `platforms` object", platform));
        source = &*entry;
    }
    auto url = text_member(*source, "url");
    if (!url)
        return make_error(Code::invalid_argument, std::string(missing_url_text));
    auto signature = text_member(*source, "signature");
    if (!signature)
        return make_error(Code::invalid_argument, std::string(missing_signature_text));
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return std::optional<Release>(std::move(release));
}

}
