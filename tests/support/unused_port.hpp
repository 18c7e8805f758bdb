#pragma once
// A loopback port nothing holds, for a test that frees it and binds it again later. Taken below
// the kernel's ephemeral range: a bind to port 0 and every outgoing connection on the machine
// (other tests', a browser's) draw their ports from that range, and one of them could hold the
// port in the meantime.

#include "platform/loopback.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace ombrix::tests {

inline std::uint16_t unused_port()
{
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    int const first = std::max(1024, low - 16384);
    if (first >= low)
        throw std::runtime_error("no port below the ephemeral range");
    std::mt19937 random { std::random_device {}() };
    std::uniform_int_distribution<int> pick(first, low - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        auto const port = static_cast<std::uint16_t>(pick(random));
        if (platform::listen_loopback(port, 1))
            return port;
    }
    throw std::runtime_error("no unused loopback port below the ephemeral range");
}

}
