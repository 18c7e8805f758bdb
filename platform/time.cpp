/*
 * Reads the wall clock, which can be set back: a later call may return less.
 */
#include "platform/time.hpp"

#include <chrono>

namespace ombrix {

std::int64_t now_ms()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}
