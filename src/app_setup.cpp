#include "src/app_setup.hpp"

#include "config/app_config.hpp"
#include "framework/app/startup_failure.hpp"
#include "framework/ipc/command_row.hpp"
#include "framework/ipc/dispatcher.hpp"
#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "src/records/log_targets.hpp"
#include "src/services/catalogue_sync.hpp"
#include "src/storage/init.hpp"

#include <memory>

namespace ombrix {

asio::awaitable<void> sync_catalogue_at_start()
{
    // Commands wait for this: a server or resolver that does not answer may hold them up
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

asio::awaitable<std::expected<void, SetupFailure>> init_storage(framework::AppHandle app)
{
    // A named local: g++ 12 destroys a temporary passed straight into co_await twice.
    storage::StorageInit init {
        .target = std::nullopt,
        .pool = {},
        .sync_catalogue = sync_catalogue_at_start,
        .clock = {},
        .set_aside = [app](storage::SetAside const& aside) {
            framework::tell_page_at_start(app, { .kind = "database_set_aside", .path = aside.to, .detail = aside.from.string() });
        },
    };
    auto done = co_await storage::run_storage_init(std::move(init));
    if (done)
        co_return std::expected<void, SetupFailure> {};
    std::optional<std::filesystem::path> folder;
    if (auto target = storage::database_target(); target && target->kind == storage::DatabaseTarget::Kind::File)
        folder = target->path.parent_path();
    co_return std::unexpected(SetupFailure { done.error().message, std::move(folder) });
}

CommandGate::CommandGate(framework::CommandHandler inner)
    : m_inner(std::move(inner))
{
}

bool CommandGate::handle(framework::Invoke& call)
{
    if (m_open)
        return m_inner(call);
    m_held.push_back(std::move(call));
    return true;
}

void CommandGate::open()
{
    m_open = true;
    auto held = std::move(m_held);
    m_held.clear();
    // As the dispatcher would have: a throwing handler still answers, an unknown name is
    // not found.
    for (auto& call : held) {
        bool handled = false;
        framework::detail::run_guarded(call, [&] { handled = m_inner(call); });
        if (!handled && !call.reply.answered())
            call.reply.reject(framework::not_found_text(call.name));
    }
}

namespace {

void fail_with_window(SetupFailure const& failure, int status)
{
    framework::end_startup({ .product = config::product_name, .message = failure.message, .folder = failure.folder, .status = status });
}

}

Result<void> app_setup(framework::AppHandle app, SetupSteps steps)
{
    auto fail = steps.fail ? std::move(steps.fail) : std::function<void(SetupFailure const&, int)>(fail_with_window);
    // The listener comes first, so a later start is accepted while storage is prepared.
    if (steps.start_listener) {
        if (auto started = steps.start_listener(app); !started) {
            fail({ fmt::format("failed to spawn thread: {}", started.error().message), std::nullopt }, 101);
            return {};
        }
    }
    auto ready = std::make_shared<std::move_only_function<void()>>(std::move(steps.ready));
    auto finish = [app, ready, fail](std::expected<void, SetupFailure> done) {
        if (!done) {
            // The window is the UI thread's; the process ends there once the user has read why.
            app.post([fail, failure = std::move(done.error())] { fail(failure, 1); });
            return;
        }
        log::info(records::app_log_target, "app setup complete");
        app.post([ready] {
            if (*ready)
                (*ready)();
        });
    };
    if (!steps.init_storage) {
        finish({});
        return {};
    }
    auto job = [](decltype(steps.init_storage) init, framework::AppHandle app, decltype(finish) finish) -> asio::awaitable<void> {
        auto done = co_await init(app);
        finish(std::move(done));
    };
    framework::Runtime::global().spawn(job(std::move(steps.init_storage), app, std::move(finish)), "init_storage");
    return {};
}

}
