/*
 * Runs the application: it builds the state from the configuration and plugins, opens the windows,
 * and carries commands and events between the program and the page. AppBuilder::build creates
 * Impl, the dispatcher, the plugins and the web context in that order, and App::run opens the
 * windows and stays in the GTK loop. Page messages arrive in on_message and go on to the
 * dispatcher. Events go from an AppHandle into the shared queue, and a timer on the main thread
 * sends them to the page. Handles keep Shared alive, not Impl, so they may outlast the
 * application.
 */
#include "framework/app/app.hpp"

#include "framework/app/app_handle_impl.hpp"
#include "framework/events/event_queue.hpp"
#include "framework/ipc/channel_message.hpp"
#include "framework/ipc/dispatcher.hpp"
#include "framework/log/log.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "framework/plugins/event_plugin.hpp"
#include "framework/webview/asset_protocol.hpp"
#include "framework/webview/ipc_script.hpp"
#include "framework/webview/main_loop.hpp"
#include "framework/webview/origin.hpp"
#include "framework/webview/web_context.hpp"
#include "framework/webview/web_view.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <array>
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <map>

namespace ombrix::framework {

namespace {

// Batched flushes are spaced by at least about this long, roughly one frame at 60 Hz.
constexpr std::int64_t frame_ms = 16;
// The page's time for one batch (from sending it to its end) that the batch size aims at:
// a quarter of a frame, so that frames keep coming while a flood is delivered even when a
// pause of the page's own (a collection, a rehash of its string table) falls into a batch.
constexpr std::int64_t batch_budget_us = 4000;

std::int64_t monotonic_ms()
{
    return g_get_monotonic_time() / 1000;
}

}

// Owned jointly by Impl, its handles and the tasks they post. The queue is therefore still there
// for a handle kept after the application ends, while a null impl tells a late task that there is
// nothing left to serve.
struct Shared {
    EventQueue queue;
    // Set while the application lives; read and written on the UI thread only.
    App::Impl* impl = nullptr;
};

// Must stay at one address, since closures, the flush timer and the web context's callbacks keep
// its raw pointer.
struct App::Impl {
    AppConfig config;
    PackageDetails package;
    std::optional<Image> icon;
    AclAuthority authority;
    FrontendAssets assets;
    Automation automation { Automation::Off };
    EventDelivery delivery { EventDelivery::Batched };
    // Made once per application: create_window puts it into the channel script, and on_message has
    // it compared with the key a message carries.
    std::string key = make_ipc_key();
    // Filled by the builder and then by plugins as they initialise. create_window copies it, so a
    // script added later misses the windows already created.
    std::vector<std::string> page_scripts;
    LinkOpener opener;
    std::unique_ptr<Dispatcher> dispatcher;
    ListenerRegistry listeners;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    SetupHook setup;
    std::vector<std::unique_ptr<Plugin>> plugins;
    // Declared before the windows: every view is gone before the context they share.
    std::unique_ptr<WebContext> web_context;
    std::map<std::string, std::unique_ptr<WebView>, std::less<>> windows;
    // Id of the pending flush timer, 0 when there is none.
    guint flush_source = 0;
    // A batch is with the page; the next waits for it, so batches never pile up in the web
    // process ahead of its frames.
    bool batch_in_page = false;
    std::int64_t last_flush_ms = 0;
    std::size_t batch_cap = event_batch_cap;

    explicit Impl(AppContext context)
        : config(std::move(context.config))
        , package(std::move(context.package))
        , icon(std::move(context.default_window_icon))
        , authority(std::move(context.authority))
        , assets(std::move(context.assets))
    {
    }
    ~Impl();

    AppHandle handle();
    Result<void> create_web_context();
    Result<void> create_window(WindowConfig const& window_config);
    void close_windows();
    void window_destroyed();
    void emit_when_heard(std::string event, std::string text);
    void schedule_flush();
    void flush();
    void on_message(std::string const& label, std::string_view text, Reply reply);
    void window_op(std::string_view label, WindowOp op);
    WebView* main_window();
};

namespace {

// The operations queue work and return at once. What touches Impl runs later on the main thread
// and first checks shared->impl, because the application may have ended in between.
class HandleImpl final : public AppHandle::Impl {
public:
    explicit HandleImpl(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }

    void emit(std::string_view event, nlohmann::json payload) override
    {
        // Invalid UTF-8 in a string would make dump throw by default; it is replaced instead.
        emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    void emit_json_text(std::string_view event, std::string text) override { emit_json_text(event, std::move(text), nullptr); }

    void emit_json_text(std::string_view event, std::string text, std::shared_ptr<EventBacklog> backlog) override
    {
        // A flush is requested just when push returns true, which spares the main loop a task for
        // the other events.
        if (m_shared->queue.push(std::string(event), std::move(text), std::move(backlog))) {
            post_to_main([shared = m_shared] {
                if (shared->impl)
                    shared->impl->schedule_flush();
            });
        }
    }

    void emit_when_heard(std::string_view event, std::string text) override
    {
        post_to_main([shared = m_shared, event = std::string(event), text = std::move(text)]() mutable {
            if (shared->impl)
                shared->impl->emit_when_heard(std::move(event), std::move(text));
        });
    }

    void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

    void window_op(std::string_view label, WindowOp op) override
    {
        post_to_main([shared = m_shared, label = std::string(label), op] {
            if (shared->impl)
                shared->impl->window_op(label, op);
        });
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// What a plugin sees of the application while it initialises. build makes one on the stack for
// each plugin, so a plugin must copy out what it needs later, such as its settings or the handle.
class PluginContextImpl final : public PluginContext {
public:
    PluginContextImpl(App::Impl& impl, std::string name)
        : m_impl(impl)
        , m_name(std::move(name))
    {
        // A plugin without an entry in the configuration keeps null settings.
        if (auto const found = impl.config.plugins.find(m_name); found != impl.config.plugins.end())
            m_settings = *found;
    }

    void add_command(std::string_view command, RunOn where, PluginCommand handler) override
    {
        // This is the key form command_key produces too, so grants and handlers meet under one
        // name.
        m_impl.dispatcher->add_plugin_command(fmt::format("plugin:{}|{}", m_name, command), where, std::move(handler));
    }
    nlohmann::json const& settings() const override { return m_settings; }
    AppHandle app() const override { return m_impl.handle(); }
    void add_page_script(std::string script) override { m_impl.page_scripts.push_back(std::move(script)); }
    void set_link_opener(LinkOpener opener) override { m_impl.opener = std::move(opener); }
    AclScope const& global_scope() const override { return m_impl.authority.global_scope(m_name); }
    Identity identity() const override { return { m_impl.config.product_name, m_impl.config.version, m_impl.config.identifier }; }

private:
    App::Impl& m_impl;
    std::string m_name;
    nlohmann::json m_settings;
};

}

// The order matters. Clearing impl first turns tasks still queued by handles into no-ops; the
// timer is removed next because it holds this as a raw pointer; the windows close last, while the
// members their handlers use still exist.
App::Impl::~Impl()
{
    shared->impl = nullptr;
    if (flush_source)
        g_source_remove(flush_source);
    close_windows();
}

void App::Impl::close_windows()
{
    // Each view answers what the page still waits for and lets go of what it connected.
    auto closing = std::move(windows);
    // A moved-from map has no promised content, so it is emptied by hand. Callbacks run by the
    // dying views then find no windows instead of half-destroyed ones.
    windows.clear();
    closing.clear();
}

AppHandle App::Impl::handle()
{
    return AppHandle(std::make_shared<HandleImpl>(shared));
}

// Picks the view that receives events and that automation drives: "main" while it is alive,
// otherwise the first live one in label order, or null.
WebView* App::Impl::main_window()
{
    auto const found = windows.find("main");
    if (found != windows.end() && found->second->alive())
        return found->second.get();
    for (auto& [label, window] : windows) {
        if (window->alive())
            return window.get();
    }
    return nullptr;
}

Result<void> App::Impl::create_web_context()
{
    auto data_root = platform::local_data_dir();
    if (!data_root)
        return std::unexpected(data_root.error());
    auto created = WebContext::create({
        // A persistent store, so that local storage survives restarts.
        .data_dir = *data_root / config.identifier / "webview",
        .cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webview",
        .serve = [this](std::string_view uri) { return serve_asset(assets, uri); },
        .serve_asset_file = [scope = asset_protocol_scope(config.security.asset_protocol_scope)](
                                std::string_view uri) { return serve_asset_file(uri, scope); },
        .content_security_policy = config.security.csp
            ? policy_with_script_hashes(*config.security.csp, assets.hashes_for("/index.html"))
            : std::string(),
        .automation = automation == Automation::On,
        .application_name = config.product_name,
        .version_major = unsigned(package.version.major),
        .version_minor = unsigned(package.version.minor),
        .version_patch = unsigned(package.version.patch),
        .automation_view = [this]() -> void* {
            auto* window = main_window();
            return window ? window->native_view() : nullptr;
        },
    });
    if (!created)
        return std::unexpected(created.error());
    web_context = std::move(*created);
    return {};
}

Result<void> App::Impl::create_window(WindowConfig const& window_config)
{
    // The channel script, which holds the key, is given a named world apart from the page and
    // plugin scripts. The built-in scripts come before the added ones.
    std::vector<UserScript> scripts {
        { .source = ipc_channel_script(key), .world = std::string(ipc_world_name) },
        { .source = ipc_page_script(), .world = {} },
    };
    for (auto const& script : page_scripts)
        scripts.push_back({ .source = script, .world = {} });
    // A full URL is used as it is. Otherwise one leading slash is dropped before joining, so
    // "index.html" and "/index.html" both become the origin plus "/index.html".
    auto const url = window_config.url.find("://") != std::string::npos
        ? window_config.url
        : fmt::format("{}/{}", app_origin, std::string_view(window_config.url).substr(window_config.url.starts_with('/') ? 1 : 0));
    auto const label = window_config.label;
    WebView::Handlers handlers {
        .message = [this, label](std::string_view text, Reply reply) { on_message(label, text, std::move(reply)); },
        .open_externally =
            [this](std::string const& uri) {
                if (opener)
                    opener(uri);
                else
                    log::warn("ombrix_lib", "no opener for the refused navigation to {}", uri);
            },
        .drag_drop = [app = handle()](std::string_view event, nlohmann::json payload) { app.emit(event, std::move(payload)); },
        // A new document has none of the old one's callbacks.
        .committed = [this] { listeners.clear(); },
        .closed = [this] { window_destroyed(); },
    };
    auto view = WebView::create(
        {
            .config = window_config,
            .web_context = web_context->native(),
            .url = url,
            .scripts = std::move(scripts),
            .channel_world = std::string(ipc_world_name),
            .icon = icon ? &*icon : nullptr,
            .controlled_by_automation = automation == Automation::On,
        },
        std::move(handlers));
    if (!view)
        return std::unexpected(view.error());
    // A second window with the same label replaces, and so destroys, the first.
    windows.insert_or_assign(label, std::move(*view));
    return {};
}

// Ends the main loop once no view is alive. A closed view may still be in the map, which is why
// alive is asked rather than whether the map is empty.
void App::Impl::window_destroyed()
{
    for (auto const& [label, window] : windows) {
        if (window->alive())
            return;
    }
    gtk_main_quit();
}

void App::Impl::window_op(std::string_view label, WindowOp op)
{
    // The window may have gone before the posted task ran, so an unknown label is ignored.
    auto const found = windows.find(label);
    if (found == windows.end())
        return;
    switch (op) {
    case WindowOp::Unminimize:
        found->second->unminimize();
        break;
    case WindowOp::Show:
        found->second->show();
        break;
    case WindowOp::SetFocus:
        found->second->present();
        break;
    }
}

void App::Impl::emit_when_heard(std::string event, std::string text)
{
    if (send_when_heard(listeners, shared->queue, std::move(event), std::move(text)))
        schedule_flush();
}

// Arranges one flush, however many events ask for it. In batched mode a flush 5 ms ago gives a
// delay of 11 ms, and one 20 ms ago a delay of 0; even then the work goes through the loop, so
// events pushed meanwhile can join it.
void App::Impl::schedule_flush()
{
    if (flush_source)
        return;
    auto const since = monotonic_ms() - last_flush_ms;
    guint const delay = delivery == EventDelivery::PerEvent || since >= frame_ms ? 0 : guint(frame_ms - since);
    flush_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay,
        [](gpointer data) -> gboolean {
            auto& impl = *static_cast<App::Impl*>(data);
            // Cleared before flush runs, because flush may schedule the next one and would be
            // turned away by a non-zero id.
            impl.flush_source = 0;
            impl.flush();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

namespace {

// A document that has not set up the receiver answers 0, so the script still returns normally and
// flush gets its completion.
constexpr std::string_view deliver_body = "return window.__OMBRIX_IPC__ ? window.__OMBRIX_IPC__.__deliver(batch) : 0;";

}

// Sends waiting events to the main window. In PerEvent mode everything queued goes out now, one
// call per event; otherwise at most batch_cap events go, and the next batch waits for the page to
// finish this one.
void App::Impl::flush()
{
    auto* window = main_window();
    if (delivery == EventDelivery::PerEvent) {
        last_flush_ms = monotonic_ms();
        for (auto const& event : shared->queue.take(SIZE_MAX)) {
            // When the text is empty or no window is alive the event is dropped, since it has
            // already been taken from the queue.
            if (auto text = batch_text(std::span(&event, 1), listeners); window && !text.empty())
                window->call(deliver_body, "batch", std::move(text));
        }
        return;
    }
    // Nothing is lost by leaving: the completion callback below schedules a flush if events are
    // waiting.
    if (batch_in_page)
        return;
    last_flush_ms = monotonic_ms();
    auto const batch = shared->queue.take(batch_cap);
    auto text = batch_text(batch, listeners);
    if (window && !text.empty()) {
        batch_in_page = true;
        auto const sent_us = g_get_monotonic_time();
        bool const full = batch.size() == batch_cap;
        window->call(deliver_body, "batch", std::move(text), [this, sent_us, full](std::optional<double> page_ms) {
            batch_in_page = false;
            // The page says how long the batch took it; the round trip also holds whatever
            // else the web process did meanwhile (its frames, a collection), which a smaller
            // batch would not shorten.
            auto const spent_us = page_ms ? std::int64_t(*page_ms * 1000) : g_get_monotonic_time() - sent_us;
            // With a budget of 4000 us, a batch of 9 ms halves the cap, a full one of 3 ms doubles
            // it, and one of 6 ms leaves it. A partly filled batch says little about a larger one,
            // so it cannot raise the cap.
            if (spent_us > 2 * batch_budget_us)
                batch_cap = std::max(batch_cap / 2, event_batch_min);
            else if (full && spent_us < batch_budget_us)
                batch_cap = std::min(batch_cap * 2, event_batch_max);
            if (shared->queue.size() > 0)
                schedule_flush();
        });
    }
    // Nothing is under way here when the batch had no text or no window, so no callback will come
    // to schedule the remaining events.
    if (!batch_in_page && shared->queue.size() > 0)
        schedule_flush();
}

// Takes what a page sends. A message has to parse, and then its key and the address of its view
// have to pass check_sender, before a command is dispatched; a failure in either step rejects the
// reply, so the page is not left waiting.
void App::Impl::on_message(std::string const& label, std::string_view text, Reply reply)
{
    auto message = read_channel_message(text);
    if (!message) {
        reply.reject(message.error().message);
        return;
    }
    // The address is read from the view itself and not taken from the message. It stays empty if
    // the window is gone.
    auto const found = windows.find(label);
    auto const view_uri = found == windows.end() ? std::string() : found->second->uri();
    if (auto allowed = check_sender({ .view_uri = view_uri, .key = message->key }, key); !allowed) {
        log::warn("ombrix_lib", "{}", allowed.error().message);
        reply.reject(allowed.error().message);
        return;
    }
    Invoke invoke {
        .name = std::move(message->command),
        .args = std::move(message->args),
        .raw_body = false,
        .reply = std::move(reply),
        .app = handle(),
    };
    dispatcher->dispatch(invoke, label);
}

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::automation(Automation automation)
{
    m_automation = automation;
    return *this;
}

AppBuilder& AppBuilder::event_delivery(EventDelivery delivery)
{
    m_delivery = delivery;
    return *this;
}

AppBuilder& AppBuilder::page_script(std::string script)
{
    // These end up ahead of the plugins' scripts, since build hands them over before the plugins
    // initialise.
    m_page_scripts.push_back(std::move(script));
    return *this;
}

// Moves the handler, hook, scripts and plugins out of the builder, so a builder serves for one
// build. If a later step fails, the half-built Impl is destroyed with what it already holds.
Result<std::unique_ptr<App>> AppBuilder::build(AppContext context)
{
    if (!gtk_init_check(nullptr, nullptr))
        return make_error(Code::unavailable, "failed to initialise GTK: no display");

    auto impl = std::make_unique<App::Impl>(std::move(context));
    impl->automation = m_automation;
    impl->delivery = m_delivery;
    impl->setup = std::move(m_setup);
    impl->page_scripts = std::move(m_page_scripts);
    impl->shared->impl = impl.get();
    // Stays valid when the unique_ptr moves into App, since the object itself does not move.
    auto* raw = impl.get();
    // Needed before the plugins initialise, because add_command registers with it.
    impl->dispatcher = std::make_unique<Dispatcher>(
        [raw](std::string_view command, std::string_view label) { return raw->authority.check(command, label); },
        std::move(m_handler));

    // The framework's own plugins come first, then the application's in registration order.
    std::vector<std::string> labels;
    for (auto const& window : impl->config.windows)
        labels.push_back(window.label);
    impl->plugins.push_back(std::make_unique<EventPlugin>(impl->listeners, std::move(labels)));
    impl->plugins.push_back(make_path_plugin());
    impl->plugins.push_back(make_app_plugin());
    impl->plugins.push_back(make_resources_plugin());
    for (auto& plugin : m_plugins)
        impl->plugins.push_back(std::move(plugin));
    m_plugins.clear();
    // Plugins initialise in list order, and the first failure stops the build.
    for (auto& plugin : impl->plugins) {
        PluginContextImpl plugin_context(*impl, std::string(plugin->name()));
        if (auto initialised = plugin->initialize(plugin_context); !initialised)
            return make_error(initialised.error().code,
                fmt::format("plugin {} failed to initialise: {}", plugin->name(), initialised.error().message));
    }
    if (auto created = impl->create_web_context(); !created)
        return std::unexpected(created.error());
    return std::unique_ptr<App>(new App(std::move(impl)));
}

App::App(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

App::~App() = default;

AppHandle App::handle() const
{
    return m_impl->handle();
}

// Opens the windows, runs the set-up hook, then stays in the loop until it is told to quit. The
// hook comes after the windows so that it can already reach them, for example through
// native_web_view.
Result<void> App::run()
{
    for (auto const& window_config : m_impl->config.windows) {
        if (!window_config.create)
            continue;
        if (auto created = m_impl->create_window(window_config); !created)
            return make_error(created.error().code, fmt::format("failed to create window {}: {}", window_config.label, created.error().message));
    }
    // The asset provider's own set-up step has nothing to do.
    if (m_impl->setup) {
        if (auto done = m_impl->setup(*this); !done)
            return std::unexpected(done.error());
    }
    // With no live window there is none whose closing could end the loop, so it is not entered.
    if (m_impl->main_window()) {
        // A session that ends (a log-out, a service manager's stop) asks with a signal: the
        // program then ends as when its window closes, through the same shutdown steps. Once
        // the loop is gone the signals have their default action again.
        auto const quit = +[](gpointer) -> gboolean {
            gtk_main_quit();
            // Keeping the source leaves its id valid for the g_source_remove below.
            return G_SOURCE_CONTINUE;
        };
        std::array const watches { g_unix_signal_add(SIGTERM, quit, nullptr), g_unix_signal_add(SIGHUP, quit, nullptr),
            g_unix_signal_add(SIGINT, quit, nullptr) };
        gtk_main();
        for (auto const watch : watches)
            g_source_remove(watch);
    }
    // Requests the page still waits for are answered and released here, on this thread,
    // not left to a main loop that no longer runs.
    m_impl->close_windows();
    return {};
}

void* App::native_web_view(std::string_view label) const
{
    auto const found = m_impl->windows.find(label);
    return found == m_impl->windows.end() ? nullptr : found->second->native_view();
}

std::string_view App::channel_key() const
{
    // The result is a view into Impl, valid while the App lives.
    return m_impl->key;
}

}
