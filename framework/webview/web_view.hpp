#pragma once
// One top-level window holding one web view: the GTK window, the WebKit view, its content
// manager with the page's scripts and the command channel, and the requests of the page
// that wait for an answer. UI thread only; everything it connected ends with it.

#include "framework/app/context.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/webview/drag_drop.hpp"
#include "platform/error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

// A script run at document start in the top frame of a document of our own origin.
struct UserScript {
    std::string source;
    // The script world it runs in; empty: the page's own.
    std::string world;
};

class WebView {
public:
    struct Options {
        WindowConfig const& config;
        // The WebKitWebContext the view belongs to (owned by the caller, outlives the view).
        void* web_context = nullptr;
        // The address the view loads first.
        std::string url;
        std::vector<UserScript> scripts;
        // The world whose scripts may post to the command channel.
        std::string channel_world;
        Image const* icon = nullptr;
        bool controlled_by_automation = false;
    };

    struct Handlers {
        // A message on the command channel (its text lasts for the call only), with the reply
        // that answers it once.
        std::function<void(std::string_view message, Reply reply)> message;
        // A navigation the page may not make itself, to hand to the system's handler.
        std::function<void(std::string const& uri)> open_externally;
        // Files dragged over the view.
        DragDropEmit drag_drop;
        // A new document replaced the old one.
        std::function<void()> committed;
        // The window is gone (closed by the user, the toolkit or the page).
        std::function<void()> closed;
    };

    static Result<std::unique_ptr<WebView>> create(Options const& options, Handlers handlers);
    ~WebView();

    WebView(WebView const&) = delete;
    WebView& operator=(WebView const&) = delete;

    // False once the window is gone.
    bool alive() const;
    // The view's current address; empty once the window is gone.
    std::string uri() const;

    // Runs script in the page's world; done (if given) runs on this thread once the page has
    // finished with it, or never when the view has gone, with the script's value when that
    // is a number.
    void evaluate(std::string_view script, std::function<void(std::optional<double>)> done = {});
    // Runs body as a function of one text argument, called name, in the page's world; done
    // as for evaluate.
    void call(std::string_view body, char const* name, std::string text, std::function<void(std::optional<double>)> done = {});

    void unminimize();
    void show();
    void present();

    // Escape hatch for tests and benchmarks: the WebKitWebView, or null once gone.
    void* native_view() const;

    struct Impl;

private:
    explicit WebView(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}
