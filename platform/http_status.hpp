#pragma once

#include <optional>
#include <string_view>

namespace ombrix::platform {

// "Not Found" for 404 and so on; none for a status without a standard phrase.
std::optional<std::string_view> http_status_reason(long status);

}
