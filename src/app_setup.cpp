#include "src/app_setup.hpp"

#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/shutdown.hpp"
#include "src/records/log_targets.hpp"
#include "src/services/catalogue_sync.hpp"
#include "src/storage/init.hpp"

#include <cstdio>

namespace ombrix {

asio::awaitable<void> sync_catalogue_at_start()
{
    // The window waits for this: a server or resolver that does not answer may hold it up
    // for the budget only, then the built-in catalogue is written as for a server that is
    // down. A refresh from the page keeps the full limits.
    services::CatalogueFetchOptions options;
    options.budget = catalogue_budget_at_start;
    // A database error here leaves the catalogue as it was (one transaction), and the list
    // it shows is still usable: start-up goes on rather than lock the user out of the whole
    // program over it, but says so.
    auto outcome = co_await services::sync_ffmpeg_versions_from_backend(options);
    if (!outcome)
        log::error(records::app_log_target, "failed to init ffmpeg_versions: {}", outcome.error().message);
}

asio::awaitable<void> init_storage()
{
    auto done = co_await storage::run_storage_init({ .target = std::nullopt, .pool = {}, .sync_catalogue = sync_catalogue_at_start, .clock = {} });
    if (done)
        co_return;
    log::error(records::app_log_target, "{}", done.error().message);
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    // Start-up cannot go on without its database.
    framework::end_process(1);
}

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
    log::info(records::app_log_target, "app setup complete");
    return {};
}

}
