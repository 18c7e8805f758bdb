// The reference of the start-up benchmark: a bare WebKitGTK window of the same size that
// loads the same embedded page from the same scheme, and does nothing else.

#include "framework/assets/frontend_assets.hpp"
#include "framework/webview/origin.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Opens one GTK window whose web view loads its page through a custom URI scheme answered from the
// embedded asset table. main registers the scheme with the asset object as its user data, then
// starts the load; during the main loop WebKit calls serve for each request to that scheme.
// Closing the window ends the loop and the program.
ombrix::framework::AssetTable ombrix_web_assets_table();

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data)
{
    auto const& assets = *static_cast<ombrix::framework::FrontendAssets const*>(data);
    auto response = ombrix::framework::serve_asset(assets, webkit_uri_scheme_request_get_uri(request));
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The free function deletes it when the last reference to the bytes is dropped.
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
        [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // Drops only the references taken here; the response keeps the stream alive and the stream
    // keeps the bytes.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    ombrix::framework::FrontendAssets const assets(ombrix_web_assets_table());
    WebKitWebContext* context = webkit_web_context_get_default();
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ombrix-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ombrix-app");
    // The const_cast only satisfies the gpointer parameter, as serve casts back to const. No
    // destroy function is given, since assets lives in main until the loop has ended.
    webkit_web_context_register_uri_scheme(context, "ombrix-app", serve, const_cast<ombrix::framework::FrontendAssets*>(&assets), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Ombrix");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 600);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ombrix-app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
