/*
 * Builds the plugins behind the page's commands for opening links, deep links, restart and exit,
 * reading folders, dialogs, paths, application details and resources. Each factory wraps a lambda
 * in a SimplePlugin, and the commands are registered when initialize runs that lambda. What the
 * handlers need later, such as a scope or the identifier, is captured at that point. Dialogs are
 * shown on the UI thread, reached by post or add_ui_commands, while the other commands are
 * registered as blocking ones. Restart depends most on order, since it replaces the process image.
 */
#include "framework/plugins/builtin_plugins.hpp"

#include "framework/acl/scope.hpp"
#include "framework/log/log.hpp"
#include "framework/plugins/base_directory.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialogs.hpp"
#include "framework/plugins/fs_read.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/shutdown.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

namespace ombrix::framework {

namespace {

// A plugin made of a name and a function, so that a factory needs no class of its own. initialize
// hands the context to the function and returns its result unchanged.
class SimplePlugin : public Plugin {
public:
    using Init = std::function<Result<void>(PluginContext&)>;
    SimplePlugin(std::string_view name, Init init)
        : m_name(name)
        , m_init(std::move(init))
    {
    }
    std::string_view name() const override { return m_name; }
    Result<void> initialize(PluginContext& context) override { return m_init(context); }

private:
    // Owned here because name() returns a view of it; that view must not outlive the plugin.
    std::string m_name;
    Init m_init;
};

}

std::unique_ptr<Plugin> make_opener_plugin()
{
    return std::make_unique<SimplePlugin>("opener", [](PluginContext& context) -> Result<void> {
        // Shared by the open_url command and the link opener, so both check a URL against the same
        // scope object, which lives as long as either handler does.
        auto scope = std::make_shared<UrlScope>(context.global_scope());
        context.add_commands({
            blocking_command(
                "open_url",
                [scope](std::string const& url, std::optional<std::string> const& with) -> Result<void> {
                    // Another program named by the page is not run: only the system's handler.
                    if (with)
                        return make_error(Code::denied, "opening with a named program is not supported");
                    return open_url(url, *scope);
                },
                required<std::string>("url"), optional<std::string>("with")),
            blocking_command("reveal_item_in_dir", &reveal_items, required<std::vector<std::string>>("paths")),
        });
        context.add_page_script(std::string(link_click_script()));
        context.set_link_opener([scope](std::string const& url) {
            // A clicked link has no command reply to carry an error, so a refusal or failure goes
            // to the log.
            if (auto opened = open_url(url, *scope); !opened)
                log::warn("opener", "{}", opened.error().message);
        });
        return {};
    });
}

std::unique_ptr<Plugin> make_deep_link_plugin()
{
    return std::make_unique<SimplePlugin>("deep-link", [](PluginContext& context) -> Result<void> {
        std::vector<std::string> schemes;
        auto const& settings = context.settings();
        // Without a desktop object in the settings the scheme list stays empty, and the plugin
        // still registers its command.
        if (settings.is_object() && settings.contains("desktop") && settings["desktop"].is_object()) {
            auto const& list = settings["desktop"].value("schemes", nlohmann::json::array());
            for (auto const& scheme : list) {
                if (scheme.is_string())
                    schemes.push_back(scheme.get<std::string>());
            }
        }
        // The automation switch is our test harness's, not part of the start's command line.
        auto args = process_args();
        std::erase(args, std::string("--automation"));
        auto current = deep_link_from_args(args, schemes);
        nlohmann::json value = current ? nlohmann::json(*current) : nlohmann::json(nullptr);
        // The event is emitted once, during initialization. get_current answers from the same
        // captured value, so a page that asks later still learns the starting link, or gets null
        // if there was none.
        if (current)
            context.emit("deep-link://new-url", value);
        context.add_commands({ blocking_command("get_current", [value]() -> Result<nlohmann::json> { return value; }) });
        return {};
    });
}

namespace {

// Everything but the standard streams closes on exec, so that nothing leaks into the new
// image. A descriptor closed meanwhile by another thread is no failure.
Result<void> close_on_exec_all()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return std::unexpected(from_errno("opendir /proc/self/fd", errno));
    // The listing's own descriptor shows up in the listing; it is skipped because closedir closes
    // it below.
    int const own = dirfd(dir);
    Result<void> result;
    while (auto* entry = readdir(dir)) {
        int fd = -1;
        std::string_view const name = entry->d_name;
        // The entries "." and ".." are not numbers and are skipped here, as are descriptors 0 to
        // 2, which the new image keeps.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc {} || fd <= 2 || fd == own)
            continue;
        int const flags = fcntl(fd, F_GETFD);
        if (flags < 0 && errno == EBADF)
            continue;
        // A descriptor that already has the flag is left alone. The first real failure ends the
        // loop, but control still reaches closedir.
        if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) {
            result = std::unexpected(from_errno(fmt::format("fcntl {}", fd), errno));
            break;
        }
    }
    closedir(dir);
    return result;
}

}

// The link is read at the first call and the answer kept for the life of the process, so callers
// may hold the reference. The process plugin calls this while it is set up, which records the path
// before a later update can replace the file. If the link cannot be read, the /proc path itself
// stands in.
std::filesystem::path const& own_executable()
{
    static std::filesystem::path const path = [] {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path("/proc/self/exe") : exe;
    }();
    return path;
}

std::unique_ptr<Plugin> make_process_plugin()
{
    return std::make_unique<SimplePlugin>("process", [](PluginContext& context) -> Result<void> {
        // The path, not /proc/self/exe: after an update that names the old, deleted image.
        auto const& executable = own_executable();
        context.add_commands({
            blocking_command("restart", [&executable]() -> Result<void> {
                auto args = process_args();
                // The checks that can refuse a restart come before run_shutdown_steps, so a
                // refusal here or just below leaves the application running as it was.
                if (args.empty())
                    return make_error(Code::unavailable, "restart: the command line is unreadable");
                if (auto marked = close_on_exec_all(); !marked)
                    return make_error(marked.error().code, "restart: " + marked.error().message);
                log::info("process", "restarting");
                // The single-instance listener is closed here, so the new image claims the port.
                run_shutdown_steps();
                // execve discards the old image's memory, including text still held in stdio
                // buffers, so every output stream is flushed first.
                std::fflush(nullptr);
                // argv points into the strings of args, so args must stay alive and unchanged
                // until execve. The closing null marks the end of the list.
                std::vector<char*> argv;
                for (auto& arg : args)
                    argv.push_back(arg.data());
                argv.push_back(nullptr);
                // The new image takes the limit it finds for the one it started with.
                if (auto restored = platform::restore_open_file_limit(); !restored)
                    log::warn("process", "restart: {}", restored.error().message);
                // Our tied children end here: the thread that started them and the keeper's
                // socket are gone with the old image.
                // With the environment we started with: the new image sets its own again.
                auto environment = platform::child_environment();
                // As with argv, these pointers borrow from environment, which must outlive the
                // call.
                std::vector<char*> envp;
                for (auto& entry : environment)
                    envp.push_back(entry.data());
                envp.push_back(nullptr);
                execve(executable.c_str(), argv.data(), envp.data());
                // execve returns only when it fails. errno is saved at once because the next call
                // may overwrite it; that call raises again the limit lowered for the new image.
                int const failure = errno;
                (void)platform::raise_open_file_limit();
                return make_error(Code::io, std::string("restart: ") + std::strerror(failure));
            }),
            blocking_command(
                "exit",
                [](std::optional<std::int32_t> given) -> Result<void> {
                    // No code from the page means 0.
                    auto const code = given.value_or(0);
                    log::info("process", "exiting with {}", code);
                    end_process(code);
                },
                optional<std::int32_t>("code")),
        });
        return {};
    });
}

std::unique_ptr<Plugin> make_fs_plugin()
{
    return std::make_unique<SimplePlugin>("fs", [](PluginContext& context) -> Result<void> {
        // One scope object serves both read_dir and stat.
        auto scope = std::make_shared<FsScope>(context.global_scope());
        auto identifier = context.identity().identifier;
        // {path, options: {baseDir}}: a base folder turns path into a path below it.
        auto row = [scope, identifier](std::string_view name, Result<nlohmann::json> (*read)(std::string_view, FsScope const&)) {
            // Both commands read a path the same way and differ in the function that does the
            // reading. name is kept as a view, so callers must pass text that lives as long as the
            // command, such as the literals below.
            return blocking_command(
                name,
                [scope, identifier, name, read](std::string const& path, std::optional<std::uint64_t> base) -> Result<nlohmann::json> {
                    // Without baseDir the path is passed on as the page sent it.
                    if (!base)
                        return read(path, *scope);
                    // The reader of baseDir sets an upper bound, while the folder numbers start at
                    // 1, so zero is refused here before the cast.
                    if (*base == 0)
                        return std::unexpected(invalid_args("options", name, "invalid value: integer `0`"));
                    // With baseDir 20, Font, and path "a.ttf", the reader gets fonts/a.ttf below
                    // the local data folder.
                    auto folder = TRY(resolve_base_directory(BaseDirectory(*base), identifier));
                    return read((folder / path).string(), *scope);
                },
                required<std::string>("path"), within("options", optional<std::uint64_t>("baseDir", &read_up_to<std::uint64_t(BaseDirectory::Template)>)));
        };
        context.add_commands({ row("read_dir", &read_dir), row("stat", &stat_path) });
        return {};
    });
}

namespace {

// The dialog's parent: the active application window, else the first visible one.
void* application_window()
{
    // GTK hands over the list but not the windows in it, so the list alone is freed below. GTK
    // calls belong on the UI thread, so this function must be called there.
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* chosen = nullptr;
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
            continue;
        // The first visible window is taken and an active one replaces it: with A visible and B
        // active, the choice moves from A to B. With no window that fits, the result is null.
        if (!chosen || gtk_window_is_active(window))
            chosen = window;
    }
    g_list_free(windows);
    return chosen;
}

}

std::unique_ptr<Plugin> make_dialog_plugin()
{
    return std::make_unique<SimplePlugin>("dialog", [](PluginContext& context) -> Result<void> {
        // The options and the start folder are worked out on the runtime; only the chooser
        // itself runs on the UI thread.
        context.add_commands({
            deferred_command(
                "open",
                [](Reply reply, AppHandle handle, OpenDialogOptions options) {
                    auto start = dialog_start(options);
                    // The reply moves into a shared pointer so that the posted function and the
                    // chooser's callback hold the same one, and it lives until the callback has
                    // run. application_window is called inside the posted function because it uses
                    // GTK.
                    handle.post([options = std::move(options), start = std::move(start), reply = std::make_shared<Reply>(std::move(reply))] {
                        show_open_dialog(application_window(), options, start, [reply](nlohmann::json picked) { reply->resolve(picked); });
                    });
                },
                app, arguments<OpenDialogOptions>([](nlohmann::json const& args, std::string_view) { return read_open_options(args); })),
        });
        // Builds three commands that differ in name and answer: message resolves to null whichever
        // way the dialog is closed, while ask and confirm resolve to the user's yes or no.
        auto message = [](std::string_view name) {
            return deferred_command(
                name,
                [answer_null = name == "message"](Reply reply, MessageDialogOptions const& options) {
                    show_message_dialog(application_window(), options, [answer_null, reply = std::make_shared<Reply>(std::move(reply))](bool yes) {
                        if (answer_null)
                            reply->resolve(nullptr);
                        else
                            reply->resolve(yes);
                    });
                },
                arguments<MessageDialogOptions>(&read_message_options));
        };
        // These handlers call GTK directly, without post, so they have to be registered as UI
        // commands.
        context.add_ui_commands({ message("message"), message("ask"), message("confirm") });
        context.add_page_script(std::string(alert_confirm_script()));
        return {};
    });
}

std::unique_ptr<Plugin> make_path_plugin()
{
    return std::make_unique<SimplePlugin>("path", [](PluginContext& context) -> Result<void> {
        context.add_commands({
            blocking_command(
                "resolve_directory",
                [identifier = context.identity().identifier](BaseDirectory directory, std::optional<std::string> const& path) -> Result<std::string> {
                    auto folder = TRY(resolve_base_directory(directory, identifier));
                    // An absent or empty path gives the folder itself. Otherwise the joined path
                    // is normalized as text, so "a/../b" becomes b below the folder; the disk is
                    // not consulted and the target need not exist.
                    return (path && !path->empty() ? (folder / *path).lexically_normal() : folder).string();
                },
                required<BaseDirectory>("directory", &read_base_directory), optional<std::string>("path")),
        });
        return {};
    });
}

std::unique_ptr<Plugin> make_app_plugin()
{
    return std::make_unique<SimplePlugin>("app", [](PluginContext& context) -> Result<void> {
        auto identity = context.identity();
        // Makes a handler that owns a copy of its text, so the answer is fixed when the plugin is
        // set up.
        auto text = [](std::string value) { return [value]() -> Result<std::string> { return value; }; };
        context.add_commands({
            blocking_command("name", text(identity.name)),
            blocking_command("version", text(identity.version)),
            blocking_command("identifier", text(identity.identifier)),
        });
        return {};
    });
}

std::unique_ptr<Plugin> make_resources_plugin()
{
    return std::make_unique<SimplePlugin>("resources", [](PluginContext& context) -> Result<void> {
        context.add_commands({
            blocking_command(
                "close",
                [](std::uint64_t rid) -> Result<void> {
                    // Closing the same id twice fails the second time, because the first call
                    // removed the entry.
                    if (!ResourceTable::global().close(std::uint32_t(rid)))
                        return make_error(Code::not_found, invalid_resource_text(rid));
                    return {};
                },
                resource_id),
        });
        return {};
    });
}

std::string invalid_resource_text(std::uint64_t rid)
{
    return fmt::format("resource id {} is invalid", rid);
}

// The table is created on first use and shared by the whole process; C++ guarantees that threads
// racing on the first call see one table.
ResourceTable& ResourceTable::global()
{
    static ResourceTable table;
    return table;
}

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource)
{
    std::lock_guard lock(m_mutex);
    // The counter only moves forward, so closing a resource does not hand its id to the next add.
    auto rid = m_next++;
    m_resources.emplace(rid, std::move(resource));
    return rid;
}

// Returns a shared owner, so a resource in use stays alive even if another thread closes its id
// meanwhile. An unknown id gives null.
std::shared_ptr<void> ResourceTable::get(std::uint32_t rid) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_resources.find(rid);
    return found == m_resources.end() ? nullptr : found->second;
}

// Drops the table's share. If that was the last one, the resource is destroyed inside this call
// with the mutex held, so its destructor must not call back into the table.
bool ResourceTable::close(std::uint32_t rid)
{
    std::lock_guard lock(m_mutex);
    return m_resources.erase(rid) > 0;
}

}
