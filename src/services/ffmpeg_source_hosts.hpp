#pragma once
// Where the catalogue and the built-in builds live. Every host is a placeholder on the
// reserved .example domain: nothing here names a real service, and nothing in the program
// or its tests fetches these addresses.

#include <string_view>

namespace ombrix::services::hosts {

// The maker's server API; the three catalogue endpoints hang below it.
inline constexpr std::string_view api_base = "https://api.ombrix.example";

// Download hosts of the six providers of the built-in catalogue (veltro is the maker's own
// static file host).
inline constexpr std::string_view veltro = "https://static.ombrix.example";
inline constexpr std::string_view quillon = "https://www.quillon.example";
inline constexpr std::string_view fenmark = "https://code.fenmark.example";
inline constexpr std::string_view ardley = "https://builds.ardley.example";
inline constexpr std::string_view brisco = "https://files.brisco.example";
inline constexpr std::string_view tarnwell = "https://code.tarnwell.example";

// The account segments that open the fenmark and tarnwell paths.
inline constexpr std::string_view fenmark_account = "/fenmark-builds";
inline constexpr std::string_view tarnwell_account = "/tarnwell-static";

}
