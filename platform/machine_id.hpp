#pragma once
// The device identifier: stable per machine and per application, never the raw machine id.

#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrix::platform {

using Id128 = std::array<std::uint8_t, 16>;

// HMAC-SHA256 of the application id keyed by the machine id in path, cut to 128 bits and
// written as a version-4 GUID, so the raw machine id never leaves the machine. A file
// that is empty or white space only gives the empty text.
Result<std::string> app_specific_machine_id(std::filesystem::path const& path, Id128 const& app_id);

}
