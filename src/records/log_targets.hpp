#pragma once
// The log targets the application writes under; the framework keeps its own.

#include <string_view>

namespace ombrix::records {

inline constexpr std::string_view app_log_target = "ombrix_lib";
inline constexpr std::string_view commands_log_target = "ombrix_lib::commands";

}
