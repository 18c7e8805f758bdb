#pragma once
// The application: plugins, the command handler and the set-up hook, built from the
// AppContext into windows with web views, then run on the main thread.

#include "framework/app/app_handle.hpp"
#include "framework/app/context.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/plugins/plugin.hpp"
#include "platform/error.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace ombrix::framework {

class AppBuilder;

class App {
public:
    struct Impl;

    ~App();

    AppHandle handle() const;

    // Creates the configured windows, calls the set-up hook, then runs the event loop until
    // the last window closes.
    Result<void> run();

    // Escape hatch for tests and benchmarks: the WebKitWebView of a window, or null.
    void* native_web_view(std::string_view label) const;

    // Escape hatch for tests: this process's channel key, which no page script may learn.
    std::string_view channel_key() const;

private:
    friend class AppBuilder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Runs once on the main thread after the windows exist and before the event loop.
using SetupHook = std::move_only_function<Result<void>(App&)>;

// How native events reach the page: one script per frame with a capped batch, or one
// script per event (kept to measure against).
enum class EventDelivery { Batched, PerEvent };

// Whether a WebDriver may take control of the window.
enum class Automation { Off, On };

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;

    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& automation(Automation automation);
    AppBuilder& event_delivery(EventDelivery delivery);
    // A script run at document start in the page's top frame, after the channel exists.
    AppBuilder& page_script(std::string script);

    // Opens the display, adds the framework's own plugins and initialises every plugin.
    Result<std::unique_ptr<App>> build(AppContext context);

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandHandler m_handler;
    SetupHook m_setup;
    Automation m_automation { Automation::Off };
    EventDelivery m_delivery { EventDelivery::Batched };
    std::vector<std::string> m_page_scripts;
};


}
