#include "framework/webview/web_context.hpp"

#include "framework/log/log.hpp"
#include "framework/webview/asset_protocol.hpp"
#include "framework/webview/gobject_impl.hpp"
#include "platform/environment.hpp"

#include <cstdlib>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace ombrix::framework {

struct WebContext::Impl {
    // What one registered scheme answers with; the page's policy goes only with our own.
    struct Scheme {
        Impl* impl;
        std::function<SchemeResponse(std::string_view uri)> const* serve;
        bool with_policy;
    };
    Options options;
    Scheme app_scheme_handler { this, &options.serve, true };
    Scheme asset_scheme_handler { this, &options.serve_asset_file, false };
    GObjectPtr<WebKitWebContext> context;
    std::vector<SignalConnection> connections;

    ~Impl() { connections.clear(); }
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto const& scheme = *static_cast<WebContext::Impl::Scheme const*>(data);
    auto response = (*scheme.serve)(webkit_uri_scheme_request_get_uri(request));
    GObjectPtr<GInputStream> stream;
    gint64 length = 0;
    if (response.file) {
        // The view reads a regular file's stream in chunks on GLib's worker threads.
        length = gint64(response.file_size);
        stream.reset(g_unix_input_stream_new(response.file.release(), TRUE));
    } else {
        auto* body = new std::vector<std::uint8_t>(std::move(response.body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
            [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
        length = gint64(g_bytes_get_size(bytes));
        stream.reset(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
    }
    GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(answer.get(), guint(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer.get(), response.mime.c_str());
    // The page's fetch sees only the headers given here, not the content type above.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", response.mime.c_str());
    auto const& policy = scheme.impl->options.content_security_policy;
    if (scheme.with_policy && !policy.empty())
        soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data)
{
    auto& impl = *static_cast<WebContext::Impl*>(data);
    return impl.options.automation_view ? static_cast<WebKitWebView*>(impl.options.automation_view()) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto& impl = *static_cast<WebContext::Impl*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl.options.application_name.c_str());
    webkit_application_info_set_version(info, impl.options.version_major, impl.options.version_minor, impl.options.version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    impl.connections.emplace_back(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
    log::info("ombrix_lib", "automation session started");
}

}

void prepare_web_process_environment()
{
    // The page is one document whose pages come and go for the whole session. With the
    // engine's defaults (a heap floor of 32 MB, and each full collection allowing three times
    // what survived it) a departed page is taken only by a full collection some 400 round trips
    // later, and the web process grows by 50 to 100 MB in between. A lower floor and growth
    // bring one every thirty or so round trips, a few milliseconds each on a heap this size.
    // For the web process, which the engine starts with our environment; not for FFmpeg, the
    // probe or xdg-open and what it opens.
    platform::set_for_this_process("JSC_largeHeapSize", "8388608");
    platform::set_for_this_process("JSC_heapGrowthMaxIncrease", "0.75");
}

Result<std::unique_ptr<WebContext>> WebContext::create(Options options)
{
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto const data_dir = impl->options.data_dir.string();
    auto const cache_dir = impl->options.cache_dir.string();
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    impl->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    auto* context = impl->context.get();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    auto* security = webkit_web_context_get_security_manager(context);
    std::string const scheme(app_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The context keeps the handler for its whole life and the Impl outlives the context.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &impl->app_scheme_handler, nullptr);
    if (impl->options.serve_asset_file) {
        std::string const files(asset_scheme);
        // Secure like the page's own, so that the page could show its files; the page does
        // not fetch them across origins.
        webkit_security_manager_register_uri_scheme_as_secure(security, files.c_str());
        webkit_web_context_register_uri_scheme(context, files.c_str(), on_scheme_request, &impl->asset_scheme_handler, nullptr);
    }

    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        impl->connections.emplace_back(context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }
    return std::unique_ptr<WebContext>(new WebContext(std::move(impl)));
}

WebContext::WebContext(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

WebContext::~WebContext() = default;

void* WebContext::native() const
{
    return m_impl->context.get();
}

}
