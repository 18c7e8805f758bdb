#pragma once
// The updater's transfers over the program's own HTTP pieces: the release description
// through platform's client, the package through the download engine.

#include "framework/updater/updater_plugin.hpp"

#include <cstdint>

namespace ombrix::services {

// A release description is a few KiB.
inline constexpr std::uint64_t release_body_cap = 1024 * 1024;
// A package larger than this, announced or received, is refused before it is written out.
inline constexpr std::uint64_t package_cap = std::uint64_t(512) * 1024 * 1024;

framework::UpdaterTransport update_transport();

}
