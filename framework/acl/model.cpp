/*
 * Builds and converts the small pieces the permission data is made of. A scope value becomes JSON
 * by a visit over its variant, with lists and maps calling to_json again for their items. The
 * identifier helpers turn command names into permission names, and split_reference takes a
 * reference apart into manifest and identifier.
 */
#include "framework/acl/model.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix::framework {

AclValue AclValue::entry(std::string key, std::string text)
{
    Map map;
    map.emplace(std::move(key), AclValue { std::move(text) });
    return AclValue { std::move(map) };
}

nlohmann::json AclValue::to_json() const
{
    struct Visitor {
        nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
        nlohmann::json operator()(bool b) const { return b; }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(double d) const { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); }
        nlohmann::json operator()(std::string const& s) const { return s; }
        nlohmann::json operator()(List const& list) const
        {
            // Starting from an explicit array keeps an empty list as [] instead of null.
            auto out = nlohmann::json::array();
            for (auto const& item : list)
                out.push_back(item.to_json());
            return out;
        }
        nlohmann::json operator()(Map const& map) const
        {
            // As with lists, an empty map must come out as {} and not null.
            auto out = nlohmann::json::object();
            for (auto const& [key, item] : map)
                out[key] = item.to_json();
            return out;
        }
    };
    return std::visit(Visitor {}, value);
}

static std::string hyphenated(std::string_view command)
{
    std::string out(command);
    std::ranges::replace(out, '_', '-');
    return out;
}

std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

AclReference split_reference(std::string_view reference)
{
    // Identifiers never hold a colon; manifest names may ("core:path").
    auto colon = reference.rfind(':');
    // "default" alone comes back without a manifest, which leaves the choice of one to the caller.
    if (colon == std::string_view::npos)
        return { std::nullopt, std::string(reference) };
    return { std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1)) };
}

}
