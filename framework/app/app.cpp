#include "framework/app/app.hpp"

#include "framework/app/app_handle_impl.hpp"
#include "framework/events/event_queue.hpp"
#include "framework/ipc/dispatcher.hpp"
#include "framework/log/log.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "framework/plugins/event_plugin.hpp"
#include "framework/webview/drag_drop.hpp"
#include "framework/webview/ipc_script.hpp"
#include "framework/webview/origin.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <cstring>
#include <map>
#include <thread>
#include <webkit2/webkit2.h>

namespace ombrix::framework {

namespace {

template<typename T>
struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Always deferred to the next turn of the main loop, also when called on the UI thread,
// so a reply or an emit never re-enters the code that caused it.
void post_to_ui(std::function<void()> fn)
{
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

constexpr std::int64_t frame_ms = 16;

std::int64_t monotonic_ms()
{
    return g_get_monotonic_time() / 1000;
}

// The page's pending answer: the reply object and the script context its value lives in.
// Created and released on the UI thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    void answer(bool ok, std::string const& payload)
    {
        std::string text = ok ? "1" : "0";
        text += payload;
        GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

}

struct Window;

struct Shared {
    EventQueue queue;
    // Set while the application lives; read and written on the UI thread only.
    App::Impl* impl = nullptr;
};

struct App::Impl {
    AppConfig config;
    PackageDetails package;
    std::optional<Image> icon;
    AclAuthority authority;
    FrontendAssets assets;
    Automation automation { Automation::Off };
    EventDelivery delivery { EventDelivery::Batched };
    std::string key = make_ipc_key();
    std::vector<std::string> page_scripts;
    LinkOpener opener;
    std::unique_ptr<Dispatcher> dispatcher;
    ListenerRegistry listeners;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    SetupHook setup;
    std::vector<std::unique_ptr<Plugin>> plugins;
    GObjectPtr<WebKitWebContext> web_context;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    guint flush_source = 0;
    // A batch is with the page; the next waits for it, so batches never pile up in the web
    // process ahead of its frames.
    bool batch_in_page = false;
    std::int64_t last_flush_ms = 0;
    std::thread::id ui_thread = std::this_thread::get_id();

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
    void window_destroyed(std::string const& label);
    void schedule_flush();
    void flush();
    void evaluate(std::string const& script);
    void evaluate_batch(std::string const& script);
    void on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void window_op(std::string_view label, WindowOp op);
    Window* main_window();
};

struct Window {
    App::Impl* impl;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
};

namespace {

class HandleImpl final : public AppHandle::Impl {
public:
    explicit HandleImpl(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }

    void emit(std::string_view event, nlohmann::json payload) override
    {
        auto text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (m_shared->queue.push(std::string(event), std::move(text))) {
            post_to_ui([shared = m_shared] {
                if (shared->impl)
                    shared->impl->schedule_flush();
            });
        }
    }

    void emit_json_text(std::string_view event, std::string payload_json) override
    {
        if (m_shared->queue.push(std::string(event), std::move(payload_json))) {
            post_to_ui([shared = m_shared] {
                if (shared->impl)
                    shared->impl->schedule_flush();
            });
        }
    }

    void post(std::function<void()> fn) override { post_to_ui(std::move(fn)); }

    void window_op(std::string_view label, WindowOp op) override
    {
        post_to_ui([shared = m_shared, label = std::string(label), op] {
            if (shared->impl)
                shared->impl->window_op(label, op);
        });
    }

private:
    std::shared_ptr<Shared> m_shared;
};

class PluginContextImpl final : public PluginContext {
public:
    PluginContextImpl(App::Impl& impl, std::string name)
        : m_impl(impl)
        , m_name(std::move(name))
    {
        if (auto const found = impl.config.plugins.find(m_name); found != impl.config.plugins.end())
            m_settings = *found;
    }

    void register_command(std::string_view command, PluginCommand handler) override
    {
        m_impl.dispatcher->add_plugin_command(fmt::format("plugin:{}|{}", m_name, command), std::move(handler));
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

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& impl = *static_cast<App::Impl*>(data);
    auto response = serve_asset(impl.assets, webkit_uri_scheme_request_get_uri(request));
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
        [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes))));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_status(answer.get(), guint(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer.get(), response.mime.c_str());
    // The page's fetch sees only the headers given here, not the content type above.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", response.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& window = *static_cast<Window*>(data);
    window.impl->on_message(window, value, reply);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& window = *static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string const target = uri ? uri : "";
    auto verdict = navigation_decision(target);
    // The page never opens windows of its own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationDecision::Allow)
        verdict = NavigationDecision::Refuse;
    switch (verdict) {
    case NavigationDecision::Allow:
        return FALSE;
    case NavigationDecision::OpenExternally:
        webkit_policy_decision_ignore(decision);
        if (window.impl->opener)
            window.impl->opener(target);
        else
            log::warn("ombrix_lib", "no opener for the refused navigation to {}", target);
        return TRUE;
    case NavigationDecision::Refuse:
        webkit_policy_decision_ignore(decision);
        log::warn("ombrix_lib", "refused navigation to {}", target);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // A new document has none of the old one's callbacks.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<Window*>(data)->impl->listeners.clear();
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    log::error("ombrix_lib", "the web process ended (reason {})", int(reason));
    return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data)
{
    auto& window = *static_cast<Window*>(data);
    if (window.window)
        gtk_widget_destroy(window.window);
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    auto& window = *static_cast<Window*>(data);
    window.window = nullptr;
    window.view = nullptr;
    window.impl->window_destroyed(window.label);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data)
{
    auto* window = static_cast<App::Impl*>(data)->main_window();
    return window ? window->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto& impl = *static_cast<App::Impl*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl.config.product_name.c_str());
    webkit_application_info_set_version(info, guint64(impl.package.version.major), guint64(impl.package.version.minor),
        guint64(impl.package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
    log::info("ombrix_lib", "automation session started");
}

}

App::Impl::~Impl()
{
    shared->impl = nullptr;
    if (flush_source)
        g_source_remove(flush_source);
    for (auto& [label, window] : windows) {
        if (window->window) {
            g_signal_handlers_disconnect_by_data(window->window, window.get());
            g_signal_handlers_disconnect_by_data(window->view, window.get());
            g_signal_handlers_disconnect_by_data(window->content.get(), window.get());
            gtk_widget_destroy(window->window);
        }
    }
    if (web_context)
        g_signal_handlers_disconnect_by_data(web_context.get(), this);
}

AppHandle App::Impl::handle()
{
    return AppHandle(std::make_shared<HandleImpl>(shared));
}

Window* App::Impl::main_window()
{
    auto const found = windows.find("main");
    if (found != windows.end() && found->second->view)
        return found->second.get();
    for (auto& [label, window] : windows) {
        if (window->view)
            return window.get();
    }
    return nullptr;
}

Result<void> App::Impl::create_web_context()
{
    auto data_root = platform::local_data_dir();
    if (!data_root)
        return std::unexpected(data_root.error());
    // A persistent store, so that local storage survives restarts.
    auto const data_dir = (*data_root / config.identifier / "webview").string();
    auto const cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webview").string();
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    auto* security = webkit_web_context_get_security_manager(web_context.get());
    std::string const scheme(app_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), on_scheme_request, this, nullptr);

    if (automation == Automation::On) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return {};
}

Result<void> App::Impl::create_window(WindowConfig const& window_config)
{
    auto window = std::make_unique<Window>();
    window->impl = this;
    window->label = window_config.label;

    window->content.reset(webkit_user_content_manager_new());
    std::string const handler_name(ipc_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(window->content.get(), handler_name.c_str(), nullptr))
        return make_error(Code::internal, "could not register the command channel");
    g_signal_connect(window->content.get(), fmt::format("script-message-with-reply-received::{}", handler_name).c_str(),
        G_CALLBACK(on_script_message), window.get());

    auto add_script = [&](std::string const& source) {
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->content.get(), script);
        webkit_user_script_unref(script);
    };
    add_script(ipc_init_script(key));
    for (auto const& script : page_scripts)
        add_script(script);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", web_context.get(),
        "user-content-manager", window->content.get(),
        "is-controlled-by-automation", automation == Automation::On ? TRUE : FALSE,
        nullptr));
    auto* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, window_config.devtools);
    webkit_settings_set_enable_javascript(settings, !window_config.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (window_config.user_agent)
        webkit_settings_set_user_agent(settings, window_config.user_agent->c_str());

    if (window_config.drag_drop_enabled) {
        attach_drag_drop(window->view, [app = handle()](std::string_view event, nlohmann::json payload) { app.emit(event, std::move(payload)); });
    }
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, window_config.title.c_str());
    gtk_window_set_default_size(gtk_window, int(window_config.width), int(window_config.height));
    gtk_window_set_resizable(gtk_window, window_config.resizable);
    gtk_window_set_decorated(gtk_window, window_config.decorations);
    if (window_config.min_width || window_config.min_height || window_config.max_width || window_config.max_height) {
        GdkGeometry geometry {};
        int hints = 0;
        if (window_config.min_width || window_config.min_height) {
            geometry.min_width = int(window_config.min_width.value_or(0));
            geometry.min_height = int(window_config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (window_config.max_width || window_config.max_height) {
            geometry.max_width = int(window_config.max_width.value_or(G_MAXINT16));
            geometry.max_height = int(window_config.max_height.value_or(G_MAXINT16));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GdkWindowHints(hints));
    }
    if (window_config.center)
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (icon && icon->pixels().size() == std::size_t(icon->width) * icon->height * 4) {
        // The pixels are constant data that outlive the window; the pixbuf only borrows them.
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon->pixels().data(), GDK_COLORSPACE_RGB, TRUE, 8,
            int(icon->width), int(icon->height), int(icon->width * 4), nullptr, nullptr));
        gtk_window_set_icon(gtk_window, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), window.get());

    auto const url = window_config.url.find("://") != std::string::npos
        ? window_config.url
        : fmt::format("{}/{}", app_origin, std::string_view(window_config.url).substr(window_config.url.starts_with('/') ? 1 : 0));
    webkit_web_view_load_uri(window->view, url.c_str());
    if (window_config.visible) {
        gtk_widget_show_all(window->window);
        if (window_config.maximized)
            gtk_window_maximize(gtk_window);
        if (window_config.focus)
            gtk_widget_grab_focus(GTK_WIDGET(window->view));
    }
    windows.insert_or_assign(window->label, std::move(window));
    return {};
}

void App::Impl::window_destroyed(std::string const&)
{
    for (auto const& [label, window] : windows) {
        if (window->window)
            return;
    }
    gtk_main_quit();
}

void App::Impl::window_op(std::string_view label, WindowOp op)
{
    auto const found = windows.find(label);
    if (found == windows.end() || !found->second->window)
        return;
    auto* window = GTK_WINDOW(found->second->window);
    switch (op) {
    case WindowOp::Unminimize:
        gtk_window_deiconify(window);
        break;
    case WindowOp::Show:
        gtk_widget_show(found->second->window);
        break;
    case WindowOp::SetFocus:
        gtk_window_present(window);
        break;
    }
}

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
            impl.flush_source = 0;
            impl.flush();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void App::Impl::evaluate(std::string const& script)
{
    auto* window = main_window();
    if (!window || script.empty())
        return;
    webkit_web_view_evaluate_javascript(window->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void App::Impl::evaluate_batch(std::string const& script)
{
    auto* window = main_window();
    if (!window || script.empty())
        return;
    batch_in_page = true;
    webkit_web_view_evaluate_javascript(window->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(data));
            GError* error = nullptr;
            if (auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(value);
            if (error)
                g_error_free(error);
            if (auto* impl = (*shared)->impl) {
                impl->batch_in_page = false;
                if (impl->shared->queue.size() > 0)
                    impl->schedule_flush();
            }
        },
        new std::shared_ptr<Shared>(shared));
}

void App::Impl::flush()
{
    if (delivery == EventDelivery::PerEvent) {
        last_flush_ms = monotonic_ms();
        for (auto const& event : shared->queue.take(SIZE_MAX))
            evaluate(batch_script(std::span(&event, 1), listeners));
        return;
    }
    if (batch_in_page)
        return;
    last_flush_ms = monotonic_ms();
    evaluate_batch(batch_script(shared->queue.take(event_batch_cap), listeners));
    if (!batch_in_page && shared->queue.size() > 0)
        schedule_flush();
}

void App::Impl::on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto* pending = new PendingReply { webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))) };
    auto const ui = ui_thread;
    // The sink runs exactly once (Reply guarantees it); the answer itself is given on the UI thread.
    Reply answer([pending, ui](bool ok, std::string payload) {
        if (std::this_thread::get_id() == ui) {
            pending->answer(ok, payload);
            delete pending;
            return;
        }
        post_to_ui([pending, ok, payload = std::move(payload)] {
            pending->answer(ok, payload);
            delete pending;
        });
    });

    if (!jsc_value_is_string(value)) {
        answer.reject("malformed message");
        return;
    }
    char* raw = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(raw, raw + std::strlen(raw), nullptr, false);
    g_free(raw);
    if (!message.is_object() || !message.contains("k") || !message["k"].is_string() || !message.contains("c")
        || !message["c"].is_string()) {
        answer.reject("malformed message");
        return;
    }
    char const* view_uri = webkit_web_view_get_uri(window.view);
    if (auto allowed = check_sender({ .view_uri = view_uri ? view_uri : "", .key = message["k"].get_ref<std::string const&>() }, key);
        !allowed) {
        log::warn("ombrix_lib", "{}", allowed.error().message);
        answer.reject(allowed.error().message);
        return;
    }
    Invoke invoke {
        .name = message["c"].get<std::string>(),
        .args = nlohmann::json::object(),
        .raw_body = false,
        .reply = std::move(answer),
        .app = handle(),
    };
    if (auto const args = message.find("a"); args != message.end() && !args->is_null())
        invoke.args = std::move(*args);
    dispatcher->dispatch(invoke, window.label);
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

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context)
{
    if (!gtk_init_check(nullptr, nullptr))
        return make_error(Code::unavailable, "failed to initialise GTK: no display");

    auto impl = std::make_unique<App::Impl>(std::move(context));
    impl->automation = m_automation;
    impl->delivery = m_delivery;
    impl->setup = std::move(m_setup);
    impl->shared->impl = impl.get();
    auto* raw = impl.get();
    impl->dispatcher = std::make_unique<Dispatcher>(
        [raw](std::string_view command, std::string_view label) { return raw->authority.check(command, label); },
        std::move(m_handler));

    // The framework's own plugins come first, then the application's in registration order.
    impl->plugins.push_back(std::make_unique<EventPlugin>(impl->listeners));
    impl->plugins.push_back(make_path_plugin());
    impl->plugins.push_back(make_app_plugin());
    impl->plugins.push_back(make_resources_plugin());
    for (auto& plugin : m_plugins)
        impl->plugins.push_back(std::move(plugin));
    m_plugins.clear();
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
    if (m_impl->main_window())
        gtk_main();
    return {};
}

void* App::native_web_view(std::string_view label) const
{
    auto const found = m_impl->windows.find(label);
    return found == m_impl->windows.end() ? nullptr : found->second->view;
}

}
