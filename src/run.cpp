#include "src/run.hpp"

#include "config/api_base.hpp"
#include "config/app_config.hpp"
#include "src/app_setup.hpp"
#include "src/command_table.hpp"
#include "src/own_files.hpp"
#include "src/single_instance.hpp"
#include "src/storage/db.hpp"
#include "framework/app/startup_failure.hpp"
#include "framework/log/log.hpp"
#include "framework/log/log_plugin.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "framework/runtime/shutdown.hpp"
#include "framework/updater/package_install.hpp"
#include "framework/updater/updater_plugin.hpp"
#include "framework/webview/web_context.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "src/services/update_transport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <pthread.h>
#include <string_view>

ombrix::framework::AssetTable ombrix_web_assets_table();

namespace ombrix {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fail(std::string const& line)
{
    framework::end_startup({ .product = config::product_name, .message = line, .folder = std::nullopt, .status = 101 });
}

bool has_flag(int argc, char** argv, std::string_view flag)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == flag)
            return true;
    }
    return false;
}

// The context is built on a thread of its own with an 8 MiB stack: the builder is one long
// straight-line sequence of constants.
framework::AppContext build_context_on_thread(framework::FrontendAssets assets)
{
    struct Job {
        std::optional<framework::FrontendAssets> assets;
        std::optional<framework::AppContext> context;
        std::string failure;
    } job { std::move(assets), std::nullopt, {} };

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int const created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto& job = *static_cast<Job*>(data);
            pthread_setname_np(pthread_self(), "gen-app-context");
            try {
                job.context.emplace(config::generated_context(std::move(*job.assets)));
            } catch (std::exception const& e) {
                job.failure = e.what();
            } catch (...) {
                job.failure = "unknown failure";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
    pthread_join(thread, nullptr);
    if (!job.context)
        fail(fmt::format("the generated application context failed during its creation: {}", job.failure));
    return std::move(*job.context);
}

}

int run(int argc, char** argv)
{
    return run(argc, argv, RunOptions { .invoke_handler = invoke_handler, .after_setup = {} });
}

int run(int argc, char** argv, RunOptions options)
{
    // Before the first thread: the environment is not safe to change once one runs.
    framework::prepare_web_process_environment();
    // Every running task holds descriptors of its own; children get the usual limit back.
    if (auto raised = platform::raise_open_file_limit(); !raised)
        std::fprintf(stderr, "the limit of open files stays as it is: %s\n", raised.error().message.c_str());

    // A later start hands its command line to the running instance and ends here.
    auto claim = claim_single_instance(command_line_args(argc, argv));
    if (!claim.listener && !claim.failure.empty())
        framework::end_startup({ .product = config::product_name, .message = claim.failure, .folder = std::nullopt, .status = claim.exit_status });
    if (!claim.listener)
        framework::end_process(claim.exit_status);
    // Later starts are taken from now on, while this one builds its window; their command
    // lines wait for the application.
    if (auto started = start_single_instance_listener(std::move(claim)); !started)
        fail(fmt::format("failed to spawn thread: {}", started.error().message));
    framework::add_shutdown_step(release_single_instance_listener);
    // However the program ends, the write-ahead log goes into the database file: a copy of
    // that file alone (a backup) holds every saved row.
    framework::add_shutdown_step([] { storage::close_database(); });
    // First of all (the steps run last added first): a later start meanwhile waits for the
    // lock instead of handing its command line to an instance that will not show it.
    framework::add_shutdown_step(stop_taking_command_lines);

    framework::AppBuilder builder;
    // The framework's plugins, in this order: opener, deep-link, log, updater, process, fs,
    // dialog. Each is registered here as it lands.
    builder.plugin(framework::make_opener_plugin());
    builder.plugin(framework::make_deep_link_plugin());
    builder.plugin(std::make_unique<log::LogPlugin>());
    builder.plugin(framework::make_updater_plugin(
        { .transport = services::update_transport(), .executable = framework::own_executable(), .product = "ombrix" }));
    builder.plugin(framework::make_process_plugin());
    builder.plugin(framework::make_fs_plugin());
    builder.plugin(framework::make_dialog_plugin());
    // The window comes first and storage comes up while its page loads; the page's
    // commands wait for it at the gate.
    auto gate = std::make_shared<CommandGate>(std::move(options.invoke_handler), needs_catalogue);
    builder.invoke_handler([gate](framework::Invoke& call) { return gate->handle(call); });
    builder.setup([after = std::move(options.after_setup), gate](framework::App& app) mutable -> Result<void> {
        auto start_listener = [](framework::AppHandle handle) -> Result<void> {
            deliver_single_instance_to(std::move(handle));
            return {};
        };
        auto done = app_setup(app.handle(),
            SetupSteps {
                .start_listener = start_listener,
                .init_storage = init_storage,
                .ready =
                    [gate] {
                        // Started: storage is up and the window serves the page. The program an
                        // update replaced is no longer the way back; it goes before the page's
                        // commands are let in, so an update installed now keeps this program.
                        framework::forget_previous_executable(framework::own_executable());
                        gate->open();
                    },
                .sync_catalogue = sync_catalogue_at_start,
                .catalogue_ready = [gate] { gate->open_catalogue(); },
                .fail = {},
            });
        if (after)
            after(app);
        return done;
    });
    builder.automation(has_flag(argc, argv, "--automation") ? framework::Automation::On : framework::Automation::Off);
    builder.event_delivery(options.event_delivery);
    builder.page_script(config::api_base_page_script());
    for (auto& script : options.page_scripts)
        builder.page_script(std::move(script));

    // No task may write over them: the runner's check and the sandbox of every FFmpeg child
    // take them from this one home.
    services::set_own_files(program_own_files());

    auto context = build_context_on_thread(framework::FrontendAssets(ombrix_web_assets_table()));
    if (options.configure)
        options.configure(context.config);

    auto app = builder.build(std::move(context));
    if (!app)
        fail(fmt::format("error while running the application: {}", app.error().message));
    if (auto ran = (*app)->run(); !ran)
        fail(fmt::format("error while running the application: {}", ran.error().message));
    app->reset();
    framework::end_process(0);
}

}
