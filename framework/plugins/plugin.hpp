#pragma once
// What a plugin sees of the application: a narrow context, never the raw window.

#include "framework/acl/model.hpp"
#include "framework/app/app_handle.hpp"
#include "framework/ipc/command_row.hpp"
#include "framework/ipc/invoke.hpp"
#include "platform/error.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

// Answers through invoke.reply, now or later from any thread.
using PluginCommand = std::function<void(Invoke&)>;

// Where a plugin command runs: the runtime's blocking pool for file and process work, the
// UI thread only for toolkit calls and UI-owned state.
enum class RunOn { runtime, ui };

// Receives an address the window refused to navigate to (http, https, mailto, tel).
using LinkOpener = std::function<void(std::string const& url)>;

class PluginContext {
public:
    virtual ~PluginContext() = default;

    // Registers each row as "plugin:" + the plugin's name + "|" + the row's name, run on
    // the runtime's blocking pool.
    void add_commands(std::vector<CommandRow> rows) { add_rows(std::move(rows), RunOn::runtime); }

    // The same for commands that call the toolkit or touch UI-owned state.
    void add_ui_commands(std::vector<CommandRow> rows) { add_rows(std::move(rows), RunOn::ui); }

    virtual void add_command(std::string_view command, RunOn where, PluginCommand handler) = 0;

    // This plugin's entry of the compiled plugin settings; null when it has none.
    virtual nlohmann::json const& settings() const = 0;

    virtual AppHandle app() const = 0;

    void emit(std::string_view event, nlohmann::json payload) const { app().emit(event, std::move(payload)); }

    // A script run at document start in the page's top frame, after the channel exists.
    virtual void add_page_script(std::string script) = 0;

    // Where refused navigations to outside addresses go (the opener sets it).
    virtual void set_link_opener(LinkOpener opener) = 0;

    // The global scope the access authority holds for this plugin (empty when none).
    virtual AclScope const& global_scope() const
    {
        static AclScope const none;
        return none;
    }

    // Product name, version and identifier of the compiled configuration.
    struct Identity {
        std::string name;
        std::string version;
        std::string identifier;
    };
    virtual Identity identity() const { return {}; }

private:
    void add_rows(std::vector<CommandRow> rows, RunOn where)
    {
        for (auto& row : rows)
            add_command(row.name, where, [start = std::move(row.start)](Invoke& invoke) { start(std::move(invoke)); });
    }
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once while the application is built; an error fails the build.
    virtual Result<void> initialize(PluginContext& context) = 0;
};

}
