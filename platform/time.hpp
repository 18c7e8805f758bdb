#pragma once

#include <cstdint>
#include <functional>

namespace ombrix {

// Milliseconds since the Unix epoch; a clock set before the epoch yields 0.
std::int64_t now_ms();

// A source of now_ms() times: now_ms itself, or a pinned one in tests.
using Clock = std::function<std::int64_t()>;

}
