#pragma once
// The configuration compiled into the program.

#include "framework/app/context.hpp"

#include <string_view>

namespace ombrix::config {

inline constexpr std::string_view product_name = "OmbriX";
inline constexpr std::string_view version = "0.1.7";
inline constexpr std::string_view identifier = "com.ombrix";

// Base64 of the minisign public-key file of the project's release key.
inline constexpr std::string_view update_public_key
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUMyRjFCNzIwNjEyRURBQQpSV1NxN1JJR2Noc3ZyTHlSek9DZ3dEOGpOL3U1bEVxdE1RcVNqRGZDWkJ2QXJFQU5DeWw3TG5Udgo=";

// The API base followed by "/api/app/latest"; empty when the run has no API base.
nlohmann::json update_endpoints();

framework::AppConfig app_config();
framework::PackageDetails package_details();

// 32 by 32 RGBA, borrowed from constant data.
framework::Image default_window_icon();

// Everything fixed at build time, with the asset provider run handed in.
framework::AppContext generated_context(framework::FrontendAssets assets);

}
