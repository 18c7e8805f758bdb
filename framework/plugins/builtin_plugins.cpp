#include "framework/plugins/builtin_plugins.hpp"

#include "framework/acl/scope.hpp"
#include "framework/log/log.hpp"
#include "framework/ipc/args.hpp"
#include "framework/plugins/base_directory.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialogs.hpp"
#include "framework/plugins/fs_read.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/shutdown.hpp"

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

// Answers a Result<json> on the reply, taking the error's text.
void answer(Reply& reply, Result<nlohmann::json> result)
{
    if (result)
        reply.resolve(*result);
    else
        reply.reject(result.error().message);
}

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
    std::string m_name;
    Init m_init;
};

}

std::unique_ptr<Plugin> make_opener_plugin()
{
    return std::make_unique<SimplePlugin>("opener", [](PluginContext& context) -> Result<void> {
        auto scope = std::make_shared<UrlScope>(context.global_scope());
        context.register_command("open_url", [scope](Invoke& invoke) {
            ArgReader reader(invoke.args, "open_url");
            auto url = reader.string("url");
            if (!url)
                return invoke.reply.reject(url.error().message);
            // Another program named by the page is not run: only the system's handler.
            auto with = reader.optional_string("with");
            if (!with)
                return invoke.reply.reject(with.error().message);
            if (*with)
                return invoke.reply.reject("opening with a named program is not supported");
            auto opened = open_url(*url, *scope);
            if (!opened)
                return invoke.reply.reject(opened.error().message);
            invoke.reply.resolve(nullptr);
        });
        context.register_command("reveal_item_in_dir", [](Invoke& invoke) {
            auto paths = ArgReader(invoke.args, "reveal_item_in_dir").strings("paths");
            if (!paths)
                return invoke.reply.reject(paths.error().message);
            auto revealed = reveal_items(*paths);
            if (!revealed)
                return invoke.reply.reject(revealed.error().message);
            invoke.reply.resolve(nullptr);
        });
        context.add_page_script(std::string(link_click_script()));
        context.set_link_opener([scope](std::string const& url) {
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
        if (current)
            context.emit("deep-link://new-url", value);
        context.register_command("get_current", [value](Invoke& invoke) { invoke.reply.resolve(value); });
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
    int const own = dirfd(dir);
    Result<void> result;
    while (auto* entry = readdir(dir)) {
        int fd = -1;
        std::string_view const name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc {} || fd <= 2 || fd == own)
            continue;
        int const flags = fcntl(fd, F_GETFD);
        if (flags < 0 && errno == EBADF)
            continue;
        if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) {
            result = std::unexpected(from_errno(fmt::format("fcntl {}", fd), errno));
            break;
        }
    }
    closedir(dir);
    return result;
}

}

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
        context.register_command("restart", [&executable](Invoke& invoke) {
            auto args = process_args();
            if (args.empty())
                return invoke.reply.reject("restart: the command line is unreadable");
            if (auto marked = close_on_exec_all(); !marked)
                return invoke.reply.reject("restart: " + marked.error().message);
            log::info("process", "restarting");
            // The single-instance listener is closed here, so the new image claims the port.
            run_shutdown_steps();
            std::fflush(nullptr);
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(executable.c_str(), argv.data());
            invoke.reply.reject(std::string("restart: ") + std::strerror(errno));
        });
        context.register_command("exit", [](Invoke& invoke) {
            auto const given = ArgReader(invoke.args, "exit").optional<std::int32_t>("code");
            if (!given)
                return invoke.reply.reject(given.error().message);
            auto const code = given->value_or(0);
            log::info("process", "exiting with {}", code);
            end_process(code);
        });
        return {};
    });
}

std::unique_ptr<Plugin> make_fs_plugin()
{
    return std::make_unique<SimplePlugin>("fs", [](PluginContext& context) -> Result<void> {
        auto scope = std::make_shared<FsScope>(context.global_scope());
        auto identifier = context.identity().identifier;
        // {path, options: {baseDir}}: a base folder turns path into a path below it.
        auto target = [identifier](Invoke& invoke, std::string_view command) -> Result<std::string> {
            ArgReader reader(invoke.args, command);
            auto path = TRY(reader.string("path"));
            auto options = TRY(reader.optional_object("options"));
            auto base = TRY(ArgReader(options, command).optional_unsigned("baseDir", 23));
            if (!base)
                return path;
            if (*base == 0)
                return std::unexpected(reader.invalid("options", "invalid value: integer `0`"));
            auto folder = TRY(resolve_base_directory(BaseDirectory(*base), identifier));
            return (folder / path).string();
        };
        context.register_command("read_dir", [scope, target](Invoke& invoke) {
            auto path = target(invoke, "read_dir");
            if (!path)
                return invoke.reply.reject(path.error().message);
            answer(invoke.reply, read_dir(*path, *scope));
        });
        context.register_command("stat", [scope, target](Invoke& invoke) {
            auto path = target(invoke, "stat");
            if (!path)
                return invoke.reply.reject(path.error().message);
            answer(invoke.reply, stat_path(*path, *scope));
        });
        return {};
    });
}

namespace {

// The dialog's parent: the active application window, else the first visible one.
void* application_window()
{
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* chosen = nullptr;
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
            continue;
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
        context.register_command("open", [](Invoke& invoke) {
            auto options = read_open_options(invoke.args);
            if (!options)
                return invoke.reply.reject(options.error().message);
            auto start = dialog_start(*options);
            invoke.app.post([options = std::move(*options), start = std::move(start), reply = std::make_shared<Reply>(std::move(invoke.reply))] {
                show_open_dialog(application_window(), options, start, [reply](nlohmann::json picked) { reply->resolve(picked); });
            });
        });
        for (std::string command : { "message", "ask", "confirm" }) {
            context.register_ui_command(command, [command](Invoke& invoke) {
                auto options = read_message_options(invoke.args, command);
                if (!options)
                    return invoke.reply.reject(options.error().message);
                bool answer_null = command == "message";
                show_message_dialog(application_window(), *options, [answer_null, reply = std::make_shared<Reply>(std::move(invoke.reply))](bool yes) {
                    if (answer_null)
                        reply->resolve(nullptr);
                    else
                        reply->resolve(yes);
                });
            });
        }
        context.add_page_script(std::string(alert_confirm_script()));
        return {};
    });
}

std::unique_ptr<Plugin> make_path_plugin()
{
    return std::make_unique<SimplePlugin>("path", [](PluginContext& context) -> Result<void> {
        context.register_command("resolve_directory", [identifier = context.identity().identifier](Invoke& invoke) {
            ArgReader reader(invoke.args, "resolve_directory");
            auto directory = reader.unsigned_number("directory", 23);
            if (!directory)
                return invoke.reply.reject(directory.error().message);
            if (*directory == 0)
                return invoke.reply.reject(reader.invalid("directory", "invalid value: integer `0`").message);
            auto path = reader.optional_string("path");
            if (!path)
                return invoke.reply.reject(path.error().message);
            auto folder = resolve_base_directory(BaseDirectory(*directory), identifier);
            if (!folder)
                return invoke.reply.reject(folder.error().message);
            auto result = *path && !(*path)->empty() ? (*folder / **path).lexically_normal() : *folder;
            invoke.reply.resolve(result.string());
        });
        return {};
    });
}

std::unique_ptr<Plugin> make_app_plugin()
{
    return std::make_unique<SimplePlugin>("app", [](PluginContext& context) -> Result<void> {
        auto identity = context.identity();
        context.register_command("name", [value = identity.name](Invoke& invoke) { invoke.reply.resolve(value); });
        context.register_command("version", [value = identity.version](Invoke& invoke) { invoke.reply.resolve(value); });
        context.register_command("identifier", [value = identity.identifier](Invoke& invoke) { invoke.reply.resolve(value); });
        return {};
    });
}

std::unique_ptr<Plugin> make_resources_plugin()
{
    return std::make_unique<SimplePlugin>("resources", [](PluginContext& context) -> Result<void> {
        context.register_command("close", [](Invoke& invoke) {
            auto rid = ArgReader(invoke.args, "close").unsigned_number("rid", UINT32_MAX);
            if (!rid)
                return invoke.reply.reject(rid.error().message);
            if (!ResourceTable::global().close(std::uint32_t(*rid)))
                return invoke.reply.reject(fmt::format("resource id {} is invalid", *rid));
            invoke.reply.resolve(nullptr);
        });
        return {};
    });
}

ResourceTable& ResourceTable::global()
{
    static ResourceTable table;
    return table;
}

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource)
{
    std::lock_guard lock(m_mutex);
    auto rid = m_next++;
    m_resources.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t rid) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_resources.find(rid);
    return found == m_resources.end() ? nullptr : found->second;
}

bool ResourceTable::close(std::uint32_t rid)
{
    std::lock_guard lock(m_mutex);
    return m_resources.erase(rid) > 0;
}

}
