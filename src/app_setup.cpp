#include "src/app_setup.hpp"

#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/shutdown.hpp"

#include <cstdio>

namespace ombrix {

Result<void> app_setup(framework::AppHandle app, SetupSteps steps)
{
    // The listener comes first, so a later start is accepted while storage is prepared.
    if (steps.start_listener) {
        if (auto started = steps.start_listener(app); !started) {
            std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().message.c_str());
            framework::end_process(101);
        }
    }
    if (steps.init_storage)
        framework::Runtime::global().block_on(steps.init_storage());
    log::info("ombrix_lib", "app setup complete");
    return {};
}

}
