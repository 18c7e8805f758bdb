// The command channel's message: the key, one space, then the page's request.

#include "framework/ipc/channel_message.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const message = ombrix::framework::read_channel_message(ombrix::fuzz::text_of(data, size));
    if (message)
        (void)message->args.dump();
    return 0;
}
