/*
 * Turns GTK's drag signals on the web view into enter, over, drop and leave events for the page.
 * One DragState per widget links the handlers: motion records the position, received data supplies
 * the file names and starts the enter event, and a drop or a delayed leave ends the drag. The web
 * view's own handlers keep running until a drop of known files is taken from them. The name
 * helpers separate names that are valid UTF-8 from those that can only be displayed.
 */
#include "framework/webview/drag_drop.hpp"

#include <gtk/gtk.h>

namespace ombrix::framework {

DroppedFiles files_from_names(std::vector<std::string> const& names)
{
    DroppedFiles files;
    for (auto const& name : names) {
        if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
            files.paths.push_back(name);
        } else {
            // GLib allocates a readable UTF-8 form of the name, which is freed once copied.
            char* shown = g_filename_display_name(name.c_str());
            files.unreadable.emplace_back(shown);
            g_free(shown);
        }
    }
    return files;
}

DroppedFiles files_from_uris(std::vector<std::string> const& uris)
{
    std::vector<std::string> names;
    for (auto const& uri : uris) {
        // Gives null for a URI that names no local file, and otherwise a string to free.
        char* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!file)
            continue;
        names.emplace_back(file);
        g_free(file);
    }
    return files_from_names(names);
}

namespace {

// entered is true from the enter event until reset; leave_source is nonzero while a leave waits to
// be confirmed.
struct DragState {
    DragDropEmit emit;
    bool entered = false;
    bool dropped = false;
    DroppedFiles files;
    nlohmann::json position = nullptr;
    guint leave_source = 0;
};

// GTK reports logical pixels: at scale factor 2, (100, 50) becomes (200, 100).
nlohmann::json physical(GtkWidget* widget, gint x, gint y)
{
    auto scale = gtk_widget_get_scale_factor(widget);
    return { { "x", x * scale }, { "y", y * scale } };
}

bool offers_files(GdkDragContext* context)
{
    auto uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list)
            return true;
    }
    return false;
}

void reset(DragState& state)
{
    state.entered = false;
    state.files = {};
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    if (!offers_files(context))
        return false;
    state.position = physical(widget, x, y);
    if (state.leave_source) {
        // A leave followed by motion is the same drag coming back.
        g_source_remove(state.leave_source);
        state.leave_source = 0;
    }
    // Before the enter event only the position is stored, for that event to carry.
    if (state.entered)
        state.emit(drag_over_event, { { "position", state.position } });
    // Until the web view's own request for the file list comes back, wait for it.
    return false;
}

void on_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    // The entered test keeps repeated deliveries of the list from sending a second enter event.
    if (state.entered || gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list"))
        return;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris)
        return;
    std::vector<std::string> list;
    for (gchar** uri = uris; *uri; ++uri)
        list.emplace_back(*uri);
    g_strfreev(uris);
    state.files = files_from_uris(list);
    state.entered = true;
    state.dropped = false;
    state.emit(drag_enter_event, { { "paths", state.files.paths }, { "unreadable", state.files.unreadable }, { "position", state.position } });
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    // A leave without a prior enter is ignored, and a second one starts no second timer.
    if (!state.entered || state.leave_source)
        return;
    // GTK sends a leave just before a drop; only a leave without a drop is one.
    state.leave_source = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto& state = *static_cast<DragState*>(data);
            // Returning G_SOURCE_REMOVE ends this source, so its id is cleared lest a later
            // handler remove it again.
            state.leave_source = 0;
            if (state.entered && !state.dropped) {
                reset(state);
                state.emit(drag_leave_event, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        data);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    // Without a file list the drop is left to the web view.
    if (!state.entered)
        return false;
    // Cancels the leave that came just before, so the drop is not followed by a leave event.
    if (state.leave_source) {
        g_source_remove(state.leave_source);
        state.leave_source = 0;
    }
    state.dropped = true;
    state.emit(drag_drop_event,
        { { "paths", state.files.paths }, { "unreadable", state.files.unreadable }, { "position", physical(widget, x, y) } });
    // Comes after the event, whose payload reads the files that reset clears.
    reset(state);
    gtk_drag_finish(context, true, false, time);
    // True marks the drop as handled, which stops the web view's default handler.
    return true;
}

}

void attach_drag_drop(void* web_view, DragDropEmit emit)
{
    auto* widget = GTK_WIDGET(web_view);
    auto* state = new DragState;
    state->emit = std::move(emit);
    g_object_set_data_full(G_OBJECT(widget), "ombrix-drag-drop", state, [](gpointer data) {
        auto* state = static_cast<DragState*>(data);
        // The timer holds a pointer to the state, so it must be gone before the state is deleted.
        if (state->leave_source)
            g_source_remove(state->leave_source);
        delete state;
    });
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data_received), state);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
}

}
