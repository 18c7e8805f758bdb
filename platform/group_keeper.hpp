#pragma once
// Ends the process groups of our tied children when this program ends, however it ends.
// A parent-death signal reaches only the child itself; what it started in its group (a
// script's own children) would live on. One small process of ours, forked once, holds
// the list of those groups and kills each one once its socket to us closes: when we
// exit, are killed, or exec a new image. Inside the process layer only.

#include "platform/error.hpp"

#include <sys/types.h>

namespace ombrix::platform::group_keeper {

// The socket a tied child announces its group on (its own pid, sent by the child itself
// before its exec, so no window is left open). Starts the keeper when none runs.
Result<int> channel();

// Before the child that leads the group is reaped: its number must not name a new
// group while the keeper still lists it.
void forget(pid_t group);

// Sent by the child itself between clone and exec: allocates nothing. False when the
// keeper did not take it.
bool announce(int channel) noexcept;

}
