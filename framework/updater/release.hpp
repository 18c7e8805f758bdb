#pragma once
// The release description the update endpoint answers with, and which releases count as
// newer than the running one.

#include "framework/app/context.hpp"
#include "platform/error.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::framework {

inline constexpr std::string_view no_endpoints_text = "Updater does not have any endpoints set.";
inline constexpr std::string_view invalid_release_text = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view insecure_endpoint_text = "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view missing_url_text = "the `url` field was not set on the updater response";
inline constexpr std::string_view missing_signature_text = "the `signature` field was not set on the updater response";

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    // Base64 of the package's minisign signature file.
    std::string signature;
    nlohmann::json raw;
};

// The operating system and architecture of this build as update packages name them
// ("linux", "x86_64" or "aarch64"), and the member of `platforms` this build installs:
// the two joined by "-".
std::string_view update_os();
std::string_view update_arch();
std::string_view update_platform();

// Semantic-version order: numbers first, then a release above its pre-releases, whose
// dot-separated identifiers compare numerically or as text; build metadata is ignored.
int compare_versions(SemanticVersion const& a, SemanticVersion const& b);

// The release when its version is newer than current, none when it is not; the package's
// url and signature come from platforms[platform], else from the top level.
Result<std::optional<Release>> read_release(nlohmann::json const& body, SemanticVersion const& current, std::string_view platform);

}
