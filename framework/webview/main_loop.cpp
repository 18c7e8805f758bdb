/*
 * Queues functions as one-shot sources on GLib's default main context.
 */
#include "framework/webview/main_loop.hpp"

#include <glib.h>

namespace ombrix::framework {

void post_to_main(std::function<void()> fn)
{
    // Freed when the source is destroyed, even if the function never ran.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}
