#include "framework/webview/web_view.hpp"

#include "framework/json/utf8.hpp"
#include "framework/log/log.hpp"
#include "framework/webview/gobject_impl.hpp"
#include "framework/webview/ipc_script.hpp"
#include "framework/webview/main_loop.hpp"
#include "framework/webview/origin.hpp"
#include "framework/webview/pending_replies.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ombrix::framework {

namespace {

// What answering one request needs: the reply object and the script context its value
// lives in, both released with this.
struct ReplyTarget {
    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;

    ReplyTarget(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply(webkit_script_message_reply_ref(reply))
        , context(retain(context))
    {
    }
    ReplyTarget(ReplyTarget const&) = delete;
    ReplyTarget& operator=(ReplyTarget const&) = delete;
    ~ReplyTarget() { webkit_script_message_reply_unref(reply); }

    // "1" + JSON or "0" + the failure text.
    void answer(bool ok, std::string const& payload)
    {
        std::string text;
        text.reserve(payload.size() + 1);
        text += ok ? '1' : '0';
        text += payload;
        // Sent as the reply's error text, WebKit passes the answer on as it is; a value would
        // first be built as a script value and serialized here, which was most of this
        // thread's work per call. The channel's half reads the text from the rejection.
        if (text.find('\0') == std::string::npos && json::is_valid_utf8(text)) {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            return;
        }
        // What a C string cannot carry whole goes as a value, built from bytes so that a NUL
        // inside stays.
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context.get(), bytes));
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value.get());
    }
};

}

struct WebView::Impl {
    std::string label;
    Handlers handlers;
    GObjectPtr<WebKitUserContentManager> content;
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<GtkWidget> window;
    bool destroyed = false;
    std::shared_ptr<PendingReplies> replies = PendingReplies::create(post_to_main);
    // Tells callbacks that outlive the view (evaluation results) that it has gone.
    std::shared_ptr<bool> alive_token = std::make_shared<bool>(true);
    // Last member: disconnected first, before anything they point at goes.
    std::vector<SignalConnection> connections;

    ~Impl();
    void connect(gpointer instance, char const* signal, GCallback callback)
    {
        connections.emplace_back(instance, signal, callback, this);
    }
};

namespace {

WebView::Impl& impl_of(gpointer data)
{
    return *static_cast<WebView::Impl*>(data);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& impl = impl_of(data);
    auto answer = impl.replies->add([target = std::make_unique<ReplyTarget>(reply, jsc_value_get_context(value))](
                                        bool ok, std::string const& payload) { target->answer(ok, payload); });
    if (!jsc_value_is_string(value)) {
        answer.reject("malformed message");
        return TRUE;
    }
    // Read in place: the handler takes what it keeps before it returns.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    auto const* data_bytes = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    if (impl.handlers.message)
        impl.handlers.message(std::string_view(data_bytes ? data_bytes : "", size), std::move(answer));
    g_bytes_unref(bytes);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& impl = impl_of(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string const target = uri ? uri : "";
    // Only a user's click on a link may hand an address out; a script, a frame loading or a
    // redirect may not. WebKit does not say which frame navigates, so a frame's load counts as
    // "other" like any scripted one.
    auto const initiator = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
            && webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action)
        ? Initiator::LinkClick
        : Initiator::Other;
    auto verdict = navigation_decision(target, initiator);
    // The page never opens windows of its own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationDecision::Allow)
        verdict = NavigationDecision::Refuse;
    switch (verdict) {
    case NavigationDecision::Allow:
        return FALSE;
    case NavigationDecision::OpenExternally:
        webkit_policy_decision_ignore(decision);
        if (impl.handlers.open_externally)
            impl.handlers.open_externally(target);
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
    auto& impl = impl_of(data);
    if (event == WEBKIT_LOAD_COMMITTED && impl.handlers.committed)
        impl.handlers.committed();
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    log::error("ombrix_lib", "the web process ended (reason {})", int(reason));
    return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data)
{
    auto& impl = impl_of(data);
    if (!impl.destroyed)
        gtk_widget_destroy(impl.window.get());
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    auto& impl = impl_of(data);
    impl.destroyed = true;
    // The page has gone with its window: nobody is left to read an answer.
    impl.replies->close();
    if (impl.handlers.closed)
        impl.handlers.closed();
}

}

WebView::Impl::~Impl()
{
    replies->close();
    connections.clear();
    *alive_token = false;
    if (window && !destroyed) {
        destroyed = true;
        gtk_widget_destroy(window.get());
    }
}

Result<std::unique_ptr<WebView>> WebView::create(Options const& options, Handlers handlers)
{
    auto const& config = options.config;
    auto impl = std::make_unique<Impl>();
    impl->label = config.label;
    impl->handlers = std::move(handlers);

    impl->content.reset(webkit_user_content_manager_new());
    std::string const handler_name(ipc_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content.get(), handler_name.c_str(),
            options.channel_world.empty() ? nullptr : options.channel_world.c_str()))
        return make_error(Code::internal, "could not register the command channel");
    impl->connect(impl->content.get(), fmt::format("script-message-with-reply-received::{}", handler_name).c_str(),
        G_CALLBACK(on_script_message));

    // Scripts go into documents of our own origin only, never into a blank or foreign one.
    std::string const pattern(ipc_document_pattern);
    char const* const allow[] = { pattern.c_str(), nullptr };
    for (auto const& script : options.scripts) {
        WebKitUserScript* user_script = nullptr;
        if (script.world.empty()) {
            user_script = webkit_user_script_new(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        } else {
            user_script = webkit_user_script_new_for_world(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, script.world.c_str(), allow, nullptr);
        }
        webkit_user_content_manager_add_script(impl->content.get(), user_script);
        webkit_user_script_unref(user_script);
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", options.web_context,
        "user-content-manager", impl->content.get(),
        "is-controlled-by-automation", options.controlled_by_automation ? TRUE : FALSE,
        nullptr));
    impl->view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (config.user_agent)
        webkit_settings_set_user_agent(settings, config.user_agent->c_str());

    if (config.drag_drop_enabled && impl->handlers.drag_drop)
        attach_drag_drop(view, impl->handlers.drag_drop);
    impl->connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
    impl->connect(view, "load-changed", G_CALLBACK(on_load_changed));
    impl->connect(view, "close", G_CALLBACK(on_view_close));
    impl->connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));

    impl->window = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    auto* gtk_window = GTK_WINDOW(impl->window.get());
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, int(config.width), int(config.height));
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry {};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = int(config.min_width.value_or(0));
            geometry.min_height = int(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = int(config.max_width.value_or(G_MAXINT16));
            geometry.max_height = int(config.max_height.value_or(G_MAXINT16));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GdkWindowHints(hints));
    }
    if (config.center)
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (auto const* icon = options.icon; icon && icon->pixels().size() == std::size_t(icon->width) * icon->height * 4) {
        // The pixels are constant data that outlive the window; the pixbuf only borrows them.
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon->pixels().data(), GDK_COLORSPACE_RGB, TRUE, 8,
            int(icon->width), int(icon->height), int(icon->width * 4), nullptr, nullptr));
        gtk_window_set_icon(gtk_window, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
    impl->connect(impl->window.get(), "destroy", G_CALLBACK(on_window_destroy));

    webkit_web_view_load_uri(view, options.url.c_str());
    if (config.visible) {
        gtk_widget_show_all(impl->window.get());
        if (config.maximized)
            gtk_window_maximize(gtk_window);
        if (config.focus)
            gtk_widget_grab_focus(GTK_WIDGET(view));
    }
    return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

WebView::WebView(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

WebView::~WebView() = default;

bool WebView::alive() const
{
    return !m_impl->destroyed;
}

std::string WebView::uri() const
{
    if (m_impl->destroyed)
        return {};
    char const* uri = webkit_web_view_get_uri(m_impl->view.get());
    return uri ? uri : "";
}

namespace {

struct PendingScript {
    std::function<void(std::optional<double>)> done;
    std::weak_ptr<bool> alive;
};

void settle_script(PendingScript* raw, JSCValue* value, GError* error)
{
    std::unique_ptr<PendingScript> pending(raw);
    std::optional<double> number;
    if (value) {
        if (jsc_value_is_number(value))
            number = jsc_value_to_double(value);
        g_object_unref(value);
    }
    if (error)
        g_error_free(error);
    if (auto alive = pending->alive.lock(); alive && *alive && pending->done)
        pending->done(number);
}

}

void WebView::evaluate(std::string_view script, std::function<void(std::optional<double>)> done)
{
    if (m_impl->destroyed || script.empty())
        return;
    if (!done) {
        webkit_web_view_evaluate_javascript(m_impl->view.get(), script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
            nullptr, nullptr);
        return;
    }
    webkit_web_view_evaluate_javascript(m_impl->view.get(), script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            settle_script(static_cast<PendingScript*>(data), value, error);
        },
        new PendingScript { std::move(done), m_impl->alive_token });
}

void WebView::call(std::string_view body, char const* name, std::string text, std::function<void(std::optional<double>)> done)
{
    if (m_impl->destroyed)
        return;
    // The text goes over as a value, not as source: the page never lexes it. The variant
    // borrows the string's bytes until WebKit lets go of them; it is trusted, as the texts
    // that come here are JSON our own writers made: valid UTF-8 without a NUL.
    auto* owned = new std::string(std::move(text));
    GVariant* value = g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, name, value);
    // Owned here, whether or not the call takes a reference of its own.
    GVariant* all = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(m_impl->view.get(), body.data(), gssize(body.size()), all, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            settle_script(static_cast<PendingScript*>(data), value, error);
        },
        new PendingScript { std::move(done), m_impl->alive_token });
    g_variant_unref(all);
}

void WebView::unminimize()
{
    if (!m_impl->destroyed)
        gtk_window_deiconify(GTK_WINDOW(m_impl->window.get()));
}

void WebView::show()
{
    if (!m_impl->destroyed)
        gtk_widget_show(m_impl->window.get());
}

void WebView::present()
{
    if (!m_impl->destroyed)
        gtk_window_present(GTK_WINDOW(m_impl->window.get()));
}

void* WebView::native_view() const
{
    return m_impl->destroyed ? nullptr : m_impl->view.get();
}

}
