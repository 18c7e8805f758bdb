#pragma once
// The configuration compiled into the program.

#include "framework/app/context.hpp"

#include <string_view>

namespace ombrix::config {

inline constexpr std::string_view product_name = "OmbriX";
inline constexpr std::string_view version = "0.1.7";
inline constexpr std::string_view identifier = "com.ombrix";

framework::AppConfig app_config();
framework::PackageDetails package_details();

// 32 by 32 RGBA, borrowed from constant data.
framework::Image default_window_icon();

// Everything fixed at build time, with the asset provider run handed in.
framework::AppContext generated_context(framework::FrontendAssets assets);

}
