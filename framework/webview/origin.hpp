#pragma once
// Pure decisions about addresses: which requests are ours, which senders may call, where a
// navigation may go. Kept free of the toolkit so they are tested headless.

#include "framework/assets/frontend_assets.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

inline constexpr std::string_view app_scheme = "ombrix-app";
inline constexpr std::string_view app_origin = "ombrix-app://localhost";

// True for an address on our own origin (scheme and host exactly, any path).
bool is_app_origin(std::string_view uri);

// The asset path a request on our scheme names: "/" + path, without query or fragment,
// percent-decoded. Nothing for another origin or a path that decodes to a NUL.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

// policy with the hashes added to its script-src directive (which it gets when it has
// none: "script-src 'self'" and the hashes).
std::string policy_with_script_hashes(std::string_view policy, std::span<std::string const> hashes);

struct SchemeResponse {
    int status = 404;
    std::string mime;
    std::vector<std::uint8_t> body;
    // A file on disk in place of body, read as the view takes it; file_size is its length.
    platform::Fd file {};
    std::int64_t file_size = 0;
};

// What our scheme answers a request for uri.
SchemeResponse serve_asset(FrontendAssets const& assets, std::string_view uri);

struct Sender {
    // The address of the view the message came from, when it was posted.
    std::string_view view_uri;
    // The key that came with the message.
    std::string_view key;
};

// Only the page of our own origin that holds this process's key may call.
Result<void> check_sender(Sender const& sender, std::string_view expected_key);

enum class NavigationDecision { Allow, Refuse, OpenExternally };

// What started a navigation: a user's click on a link, or anything else (a script, a frame
// being loaded, a redirect).
enum class Initiator { LinkClick, Other };

// The view stays on our origin. An address for the system's handlers is handed out only when
// the user clicked a link to it; any other way there is refused.
NavigationDecision navigation_decision(std::string_view uri, Initiator initiator);

}
