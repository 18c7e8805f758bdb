#pragma once
// Native dialogs: the file chooser for open, and message boxes for message, ask and confirm.
// Everything here runs on the UI thread; the dialogs do not block it.

#include "platform/error.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::framework {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
    bool multiple = false;
    bool directory = false;
    bool can_create_directories = false;
};

// From the command's arguments {options: {...}}.
Result<OpenDialogOptions> read_open_options(nlohmann::json const& args);

// `done` gets null when cancelled, else a path, or a list of paths with `multiple`.
// `parent` is the GtkWindow the dialog belongs to, or null.
// Where the chooser opens: a folder, or a file to select. Looks at the file system, so it
// runs off the UI thread.
struct DialogStart {
    std::optional<std::string> folder;
    std::optional<std::string> file;
};
DialogStart dialog_start(OpenDialogOptions const& options);

// The chooser's answer for the names picked: a path, or a list with `multiple`; when a name is
// no UTF-8, {unreadable: [shown names]} and no path, as a drop of it is refused whole.
nlohmann::json picked_answer(std::vector<std::string> const& names, bool multiple);

void show_open_dialog(void* parent, OpenDialogOptions const& options, DialogStart const& start, std::function<void(nlohmann::json)> done);

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
    std::optional<std::string> title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// For "message" (Ok), "ask" (Yes / No) and "confirm" (Ok / Cancel).
Result<MessageDialogOptions> read_message_options(nlohmann::json const& args, std::string_view command);

// `done` gets true for Ok or Yes, false for anything else (closing included).
void show_message_dialog(void* parent, MessageDialogOptions const& options, std::function<void(bool)> done);

// The page's alert becomes the native message box, confirm an asynchronous native
// confirmation whose promise yields the choice.
std::string_view alert_confirm_script();

// "*.mp4" matching any letter case: "*.[mM][pP]4"; "*" stays "*".
std::string extension_pattern(std::string_view extension);

}
