#pragma once
// The configuration compiled into the program.

#include <string_view>

namespace ombrix::config {

inline constexpr std::string_view product_name = "OmbriX";
inline constexpr std::string_view version = "0.1.7";
inline constexpr std::string_view identifier = "com.ombrix";

}
