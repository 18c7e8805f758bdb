#pragma once

#include <functional>

namespace ombrix::framework {

// Runs fn on the main loop's thread at its next turn, also when called from that thread, so
// a reply or an emit never re-enters the code that caused it. From any thread.
void post_to_main(std::function<void()> fn);

}
