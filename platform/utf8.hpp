#pragma once

#include <string>
#include <string_view>

namespace ombrix::platform {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}
