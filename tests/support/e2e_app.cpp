// The application as the end-to-end tests drive it: the real start-up, window and channel,
// with a command table of test commands in place of the shipped one.

#include "config/api_base.hpp"
#include "config/page_policy.hpp"
#include "framework/runtime/runtime.hpp"
#include "src/command_table.hpp"
#include "src/run.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <webkit2/webkit2.h>

namespace {

using ombrix::framework::Invoke;

// Set once, before the page can call: what a test compares the page's view of things with.
std::string channel_key;

bool test_commands(Invoke& invoke)
{
    if (invoke.name == "echo") {
        invoke.reply.resolve(invoke.args);
        return true;
    }
    if (invoke.name == "fail") {
        invoke.reply.reject(invoke.args.value("message", std::string("this command fails")));
        return true;
    }
    if (invoke.name == "channel_key") {
        invoke.reply.resolve(channel_key);
        return true;
    }
    if (invoke.name == "throw")
        throw std::runtime_error("thrown by the command");
    if (invoke.name == "emit_from_worker") {
        // Emits count events from a worker thread, then answers from there as well; with a
        // payload, each event carries it (what the shell would send, such as a drop).
        std::thread([invoke = std::move(invoke)]() mutable {
            auto const event = invoke.args.value("event", std::string("worker-event"));
            auto const count = invoke.args.value("count", 1);
            auto const payload = invoke.args.find("payload");
            for (int i = 0; i < count; ++i)
                invoke.app.emit(event, payload != invoke.args.end() ? *payload : nlohmann::json { { "index", i }, { "thread", "worker" } });
            invoke.reply.resolve(count);
        }).detach();
        return true;
    }
    // Everything else is the shipped table.
    return ombrix::invoke_handler(invoke);
}

// A bare echo on the same kind of WebKit channel, without key, parsing or dispatch: the
// baseline the command round trip is measured against.
void add_raw_echo(ombrix::framework::App& app)
{
    channel_key = std::string(app.channel_key());
    auto* view = static_cast<WebKitWebView*>(app.native_web_view("main"));
    if (!view)
        return;
    auto* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw_echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::raw_echo",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) -> gboolean {
            webkit_script_message_reply_return_value(reply, value);
            return TRUE;
        }),
        nullptr);
}

}

int main(int argc, char** argv)
{
    auto const* mode = std::getenv("OMBRIX_E2E_EVENTS");
    return ombrix::run(argc, argv,
        ombrix::RunOptions {
            .invoke_handler = test_commands,
            .after_setup = add_raw_echo,
            .event_delivery = mode && std::string_view(mode) == "per-event" ? ombrix::framework::EventDelivery::PerEvent
                                                                            : ombrix::framework::EventDelivery::Batched,
            // The page's policy as a build with a measurement id has it.
            .configure =
                [](ombrix::framework::AppConfig& config) {
                    if (std::getenv("OMBRIX_E2E_ANALYTICS"))
                        config.security.csp = ombrix::config::content_security_policy({ .api_base = ombrix::config::api_base(), .analytics = true });
                    // The update tests sign their packages with a key made at test time.
                    if (auto const* key = std::getenv("OMBRIX_E2E_UPDATER_PUBKEY"))
                        config.plugins["updater"]["pubkey"] = key;
#ifdef OMBRIX_E2E_VERSION
                    // The build an update test installs: the same program, a later version.
                    config.version = OMBRIX_E2E_VERSION;
#endif
                },
            // A probe of the test's at document start, before the page's own scripts run.
            .page_scripts = std::getenv("OMBRIX_E2E_PAGE_SCRIPT") ? std::vector<std::string> { std::getenv("OMBRIX_E2E_PAGE_SCRIPT") }
                                                                  : std::vector<std::string> {},
        });
}
