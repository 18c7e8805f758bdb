#include "framework/plugins/launch.hpp"

#include "framework/log/log.hpp"
#include "platform/process.hpp"

namespace ombrix::framework {

Result<void> launch_detached(std::string const& program, std::vector<std::string> const& args)
{
    // The process layer's reactor waits for the child: no thread is held while it runs.
    platform::ProcessEvents events;
    events.on_line = [program](platform::Stream stream, platform::OutputLine line) {
        if (stream == platform::Stream::err)
            log::debug("opener", "{}: {}", program, line.shown());
    };
    events.on_exit = [program](Result<platform::ExitStatus> status) {
        if (!status)
            log::warn("opener", "{}: {}", program, status.error().message);
        else if (!status->success())
            log::warn("opener", "{} ended with {}", program, status->text());
    };
    // Independent, unlike every other child: what it hands over to (a browser, a file
    // manager) is the desktop's and must outlive us; its end is only logged.
    if (auto started = platform::spawn({ .program = program, .args = args, .lifetime = platform::SpawnOptions::Lifetime::independent },
            std::move(events));
        !started)
        return make_error(started.error().code, program + ": " + started.error().message);
    return {};
}

}
