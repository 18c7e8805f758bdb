#pragma once
// The WebKit context every view of the application shares: the persistent website data,
// our own scheme serving the embedded front end, the asset scheme serving files of its
// scope, and automation when it is allowed.

#include "framework/webview/origin.hpp"
#include "platform/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ombrix::framework {

// Sets what the web process's script engine reads from the environment when it starts; call
// it before any thread is started. A value the user has set is kept.
void prepare_web_process_environment();

class WebContext {
public:
    struct Options {
        std::filesystem::path data_dir;
        std::filesystem::path cache_dir;
        // Answers a request on our scheme; on the UI thread.
        std::function<SchemeResponse(std::string_view uri)> serve;
        // Answers a request on the asset scheme (files on disk); on the UI thread.
        std::function<SchemeResponse(std::string_view uri)> serve_asset_file;
        // Sent with every response of our scheme when not empty.
        std::string content_security_policy;
        bool automation = false;
        // What a WebDriver is told about the application.
        std::string application_name;
        unsigned version_major = 0, version_minor = 0, version_patch = 0;
        // The view a WebDriver session drives (a WebKitWebView), or null.
        std::function<void*()> automation_view;
    };

    static Result<std::unique_ptr<WebContext>> create(Options options);
    ~WebContext();

    WebContext(WebContext const&) = delete;
    WebContext& operator=(WebContext const&) = delete;

    // The WebKitWebContext.
    void* native() const;

    struct Impl;

private:
    explicit WebContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}
