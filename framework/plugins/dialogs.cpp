/*
 * Turns the page's dialog commands into GTK 3 dialogs and their answers back into JSON or a bool.
 * Arguments are first read into an options struct, then a show function builds the dialog,
 * connects a response handler and returns at once. The answer arrives later through the done
 * callback, which travels as a heap object that the response handler frees. For the file chooser,
 * dialog_start is meant to run in between, because it touches the file system.
 */
#include "framework/plugins/dialogs.hpp"

#include "framework/ipc/args.hpp"
#include "framework/webview/drag_drop.hpp"

#include <cctype>
#include <filesystem>
#include <gtk/gtk.h>

namespace ombrix::framework {

Result<OpenDialogOptions> read_open_options(nlohmann::json const& args)
{
    constexpr std::string_view command = "open";
    auto options_json = TRY(ArgReader(args, command).optional_object("options"));
    ArgReader reader(options_json, command);
    // Cuts the inner message after its first ": " and puts the rest under "options", so the page
    // sees one prefix that names the outer argument instead of two nested ones.
    auto wrap = [&](Error error) {
        // Faults inside the record are reported under its key.
        auto inner = error.message.substr(error.message.find(": ") + 2);
        return std::unexpected(invalid_args("options", command, inner));
    };
    OpenDialogOptions options;
    auto title = reader.optional_string("title");
    if (!title)
        return wrap(title.error());
    options.title = *title;
    auto default_path = reader.optional_string("defaultPath");
    if (!default_path)
        return wrap(default_path.error());
    options.default_path = *default_path;
    // The three flags share one path: absent means false, while a value that can't be read as a
    // bool fails the whole command.
    for (auto [key, target] : { std::pair { "multiple", &options.multiple }, { "directory", &options.directory },
                                { "canCreateDirectories", &options.can_create_directories } }) {
        auto value = reader.optional_bool(key);
        if (!value)
            return wrap(value.error());
        *target = value->value_or(false);
    }
    // A missing or null filters key leaves the list empty, and the chooser then gets no filter at
    // all.
    if (auto found = options_json.find("filters"); found != options_json.end() && !found->is_null()) {
        if (!found->is_array())
            return std::unexpected(invalid_args("options", command, "filters: expected a sequence"));
        for (auto const& item : *found) {
            ArgReader filter(item, command);
            auto name = filter.string("name");
            if (!name)
                return wrap(name.error());
            auto extensions = filter.strings("extensions");
            if (!extensions)
                return wrap(extensions.error());
            options.filters.push_back({ std::move(*name), std::move(*extensions) });
        }
    }
    return options;
}

// GTK 3 patterns match case-sensitively, so each letter becomes a two-letter class. "mp4" gives
// "*.[mM][pP]4": m and p are expanded, while 4 falls to the last branch and is copied as it is.
std::string extension_pattern(std::string_view extension)
{
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Glob characters of the page's text stay literal.
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

nlohmann::json picked_answer(std::vector<std::string> const& names, bool multiple)
{
    // Unreadable names are checked first, so one bad name among several withholds the good paths
    // too. Otherwise an empty pick gives an empty list with multiple, and null without it.
    auto files = files_from_names(names);
    if (!files.unreadable.empty())
        return { { "unreadable", files.unreadable } };
    if (multiple)
        return files.paths;
    if (files.paths.empty())
        return nullptr;
    return files.paths[0];
}

namespace {

// Lives from show_open_dialog until the first response; on_open_response deletes it.
struct OpenState {
    bool multiple;
    std::function<void(nlohmann::json)> done;
};

// Any response but accept, such as Cancel or closing the window, leaves the result null.
void on_open_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* state = static_cast<OpenState*>(data);
    nlohmann::json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and its strings: each string is freed once copied, then
        // the list nodes.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> names;
        for (GSList* item = files; item; item = item->next) {
            names.emplace_back(static_cast<char const*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
        result = picked_answer(names, state->multiple);
    }
    // The callback is moved out first because state is deleted before it runs. It's called last,
    // when the dialog is already gone, so it may open another dialog without meeting this one.
    auto done = std::move(state->done);
    // Detach before destroying, so that the destroy does not answer a second time.
    g_signal_handlers_disconnect_by_data(dialog, data);
    delete state;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done(std::move(result));
}

}

// Tries the path as a folder, then as an existing file, then falls back to its parent. With
// "/a/new.txt" missing but "/a" present, the chooser starts in "/a"; if neither exists, GTK picks
// the place.
DialogStart dialog_start(OpenDialogOptions const& options)
{
    if (!options.default_path)
        return {};
    // The error_code overloads keep an unreadable path from throwing; a failed check simply counts
    // as no.
    std::error_code error;
    std::filesystem::path const path(*options.default_path);
    if (std::filesystem::is_directory(path, error))
        return { .folder = path.string(), .file = std::nullopt };
    if (std::filesystem::exists(path, error))
        return { .folder = std::nullopt, .file = path.string() };
    if (std::filesystem::is_directory(path.parent_path(), error))
        return { .folder = path.parent_path().string(), .file = std::nullopt };
    return {};
}

void show_open_dialog(void* parent, OpenDialogOptions const& options, DialogStart const& start, std::function<void(nlohmann::json)> done)
{
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto title = options.title.value_or(options.directory ? "Open Folder" : "Open File");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Lets Enter in the dialog act as Open.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), true);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
    // The answer is built from file names, so the chooser is limited to files that have a local
    // path.
    gtk_file_chooser_set_local_only(chooser, true);
    for (auto const& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        // The chooser takes over the new filter's floating reference, so there is nothing to
        // release here.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (start.folder)
        gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
    else if (start.file)
        gtk_file_chooser_set_filename(chooser, start.file->c_str());
    // The handler gets a single pointer, so the flag and the callback are packed together. options
    // is only a reference and may be gone by the time the user answers.
    auto* state = new OpenState { options.multiple, std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), state);
    // Showing the dialog instead of running it keeps the main loop free; the modal flag alone
    // holds back input to the parent.
    gtk_widget_show(dialog);
}

// The label keys differ by command but end in the same two fields: ok_label is always the
// affirmative button and cancel_label the other. An "ask" with yesButtonLabel "Keep" therefore
// stores "Keep" in ok_label.
Result<MessageDialogOptions> read_message_options(nlohmann::json const& args, std::string_view command)
{
    ArgReader reader(args, command);
    MessageDialogOptions options;
    options.message = TRY(reader.string("message"));
    options.title = TRY(reader.optional_string("title"));
    auto kind = TRY(reader.optional_string("kind"));
    // Without a kind the default Info stays. Names are matched exactly, so "Warning" is refused.
    if (kind) {
        if (*kind == "info")
            options.kind = MessageKind::Info;
        else if (*kind == "warning")
            options.kind = MessageKind::Warning;
        else if (*kind == "error")
            options.kind = MessageKind::Error;
        else
            return std::unexpected(reader.invalid("kind", "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`"));
    }
    if (command == "ask") {
        options.buttons = MessageButtons::YesNo;
        options.ok_label = TRY(reader.optional_string("yesButtonLabel"));
        options.cancel_label = TRY(reader.optional_string("noButtonLabel"));
    } else if (command == "confirm") {
        options.buttons = MessageButtons::OkCancel;
        options.ok_label = TRY(reader.optional_string("okButtonLabel"));
        options.cancel_label = TRY(reader.optional_string("cancelButtonLabel"));
    } else {
        // Every other command name lands here and keeps the default single Ok button.
        options.ok_label = TRY(reader.optional_string("okButtonLabel"));
    }
    return options;
}

namespace {

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* done = static_cast<std::function<void(bool)>*>(data);
    // Moved out before the delete, for the same reason as in on_open_response: the callback must
    // survive its heap holder and run after the dialog is destroyed.
    auto callback = std::move(*done);
    g_signal_handlers_disconnect_by_data(dialog, data);
    delete done;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    callback(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

}

void show_message_dialog(void* parent, MessageDialogOptions const& options, std::function<void(bool)> done)
{
    auto type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // A question with no stronger kind gets the question type; a warning or error keeps its own
    // even with two buttons.
    if (options.buttons != MessageButtons::Ok && options.kind == MessageKind::Info)
        type = GTK_MESSAGE_QUESTION;
    // The text goes through "%s" so that a percent sign in the page's message isn't taken as a
    // format. GTK's stock buttons are turned off because the labels can be replaced.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (options.title)
        gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    auto* box = GTK_DIALOG(dialog);
    switch (options.buttons) {
    case MessageButtons::Ok:
        gtk_dialog_add_button(box, options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
        break;
    case MessageButtons::OkCancel:
        gtk_dialog_add_button(box, options.cancel_label.value_or("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(box, options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
        break;
    case MessageButtons::YesNo:
        gtk_dialog_add_button(box, options.cancel_label.value_or("_No").c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(box, options.ok_label.value_or("_Yes").c_str(), GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(box, GTK_RESPONSE_YES);
        break;
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new std::function<void(bool)>(std::move(done)));
    gtk_widget_show(dialog);
}

std::string_view alert_confirm_script()
{
    // Without the IPC object the browser's own functions stay in place. A missing message becomes
    // empty text, where String(undefined) would show "undefined". alert returns nothing, so its
    // failure is logged here, while confirm hands its promise, failure included, to the caller.
    return R"JS((function () {
  var ipc = window.__OMBRIX_IPC__;
  if (!ipc) return;
  window.alert = function (message) {
    ipc.invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) }).catch(function (error) {
      console.error(error);
    });
  };
  window.confirm = function (message) {
    return ipc.invoke("plugin:dialog|confirm", { message: String(message === undefined ? "" : message) });
  };
})();
)JS";
}

}
