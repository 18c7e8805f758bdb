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
#include <utility>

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
        // Run after the gate has opened (app_setup): a catalogue server that is slow to
        // answer holds up only the commands that read the catalogue.
        .sync_catalogue = {},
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

CommandGate::CommandGate(framework::CommandHandler inner, std::function<bool(std::string_view)> needs_catalogue)
    : m_inner(std::move(inner))
    , m_needs_catalogue(std::move(needs_catalogue))
{
}

bool CommandGate::waits(framework::Invoke const& call) const
{
    return !m_catalogue_open && m_needs_catalogue && m_needs_catalogue(call.name);
}

bool CommandGate::handle(framework::Invoke& call)
{
    if (!m_open) {
        m_held.push_back(std::move(call));
        return true;
    }
    if (waits(call)) {
        m_held_for_catalogue.push_back(std::move(call));
        return true;
    }
    return m_inner(call);
}

void CommandGate::pass_on(std::vector<framework::Invoke> held)
{
    // As the dispatcher would have: a throwing handler still answers, an unknown name is
    // not found.
    for (auto& call : held) {
        if (waits(call)) {
            m_held_for_catalogue.push_back(std::move(call));
            continue;
        }
        bool handled = false;
        framework::detail::run_guarded(call, [&] { handled = m_inner(call); });
        if (!handled && !call.reply.answered())
            call.reply.reject(framework::not_found_text(call.name));
    }
}

void CommandGate::open()
{
    m_open = true;
    pass_on(std::exchange(m_held, {}));
}

void CommandGate::open_catalogue()
{
    m_catalogue_open = true;
    if (m_open)
        pass_on(std::exchange(m_held_for_catalogue, {}));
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
    // Run on the UI thread, in this order, once their step is done.
    auto on_ui = [app](std::move_only_function<void()> step) {
        auto shared = std::make_shared<std::move_only_function<void()>>(std::move(step));
        app.post([shared] {
            if (*shared)
                (*shared)();
        });
    };
    auto job = [](SetupSteps steps, framework::AppHandle app, decltype(fail) fail, decltype(on_ui) on_ui) -> asio::awaitable<void> {
        if (steps.init_storage) {
            auto done = co_await steps.init_storage(app);
            if (!done) {
                // The window is the UI thread's; the process ends there once the user has read why.
                app.post([fail, failure = std::move(done.error())] { fail(failure, 1); });
                co_return;
            }
        }
        on_ui(std::move(steps.ready));
        // The page works on the stored catalogue meanwhile; only what reads it waits.
        if (steps.sync_catalogue)
            co_await steps.sync_catalogue();
        log::info(records::app_log_target, "app setup complete");
        on_ui(std::move(steps.catalogue_ready));
    };
    framework::Runtime::global().spawn(job(std::move(steps), app, std::move(fail), std::move(on_ui)), "init_storage");
    return {};
}

}
