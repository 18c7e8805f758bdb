#pragma once

#include <cstdint>

namespace ombrix {

// Milliseconds since the Unix epoch; a clock set before the epoch yields 0.
std::int64_t now_ms();

}
