// The plugins' argument readers, on the arguments of a channel message.

#include "framework/ipc/args.hpp"
#include "framework/ipc/channel_message.hpp"
#include "framework/ipc/command_row.hpp"
#include "framework/plugins/base_directory.hpp"
#include "framework/plugins/dialogs.hpp"
#include "fuzz/harness.hpp"

// Parses the input as one channel message and passes its args and command to the readers one after
// another. Only a message that does not parse ends the run early; a reader that refuses the args
// does not keep the later ones from running.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix::framework;
    auto const message = read_channel_message(ombrix::fuzz::text_of(data, size));
    if (!message)
        return 0;
    if (auto const open = read_open_options(message->args)) {
        for (auto const& filter : open->filters)
            for (auto const& extension : filter.extensions)
                (void)extension_pattern(extension);
    }
    (void)read_message_options(message->args, message->command);
    // The keys and kinds asked for are fixed while the args come from the input, so a key may be
    // absent or hold another kind of value.
    ArgReader const reader(message->args, message->command);
    (void)reader.strings("paths");
    (void)reader.optional_string("url");
    (void)reader.optional_bool("recursive");
    (void)reader.unsigned_number("id", 0xFFFFFFFF);
    (void)reader.optional_object("options");
    // The parameter kinds the plugins' command rows read with.
    Invoke const call { .name = message->command, .args = message->args };
    (void)detail::read_params(call, message->command, required<std::vector<std::string>>("paths"), optional<std::string>("with"),
        within("options", optional<std::uint64_t>("baseDir", &read_up_to<23>)), optional<std::int32_t>("code"));
    (void)detail::read_params(call, message->command, required<BaseDirectory>("directory", &read_base_directory),
        required<std::uint64_t>("rid", &read_up_to<0xFFFFFFFF>));
    // To libFuzzer 0 means the input may join the corpus.
    return 0;
}
