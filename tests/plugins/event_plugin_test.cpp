/*
 * Drives the event plugin without a window or a page. `Context` collects the handlers the plugin
 * registers, `call` runs one of them by name and returns its reply as text, and `Emits` records
 * what would have reached the page. Tests that involve holding share a `ListenerRegistry` between
 * the plugin and `send_when_heard`, so a `listen` call can release events that arrived before it.
 */
#include "framework/app/app_handle_impl.hpp"
#include "framework/events/event_queue.hpp"
#include "framework/plugins/event_plugin.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace ombrix::framework;
using nlohmann::json;

// Stands in for the application behind an AppHandle. Only `emit` leaves a trace, as the event
// name, a space and compact JSON, such as `e {"n":1}`; posted functions are dropped without being
// run.
struct Emits final : AppHandle::Impl {
    std::vector<std::string> seen;
    void emit(std::string_view event, json payload) override { seen.push_back(std::string(event) + " " + payload.dump()); }
    void post(std::function<void()>) override { }
    void window_op(std::string_view, WindowOp) override { }
};

struct Context final : PluginContext {
    // Shared with the handles that `app()` gives out, so the test can read `seen` after the plugin
    // has emitted through one of them.
    std::shared_ptr<Emits> emits = std::make_shared<Emits>();
    std::map<std::string, PluginCommand, std::less<>> commands;

    // The requested thread is ignored: `call` runs each handler directly on the test's thread.
    void add_command(std::string_view command, RunOn, PluginCommand handler) override { commands[std::string(command)] = std::move(handler); }
    json const& settings() const override
    {
        // Static because the function returns a reference. A default-constructed json is null, so
        // the plugin starts without settings.
        static json const none;
        return none;
    }
    AppHandle app() const override { return AppHandle(emits); }
    void add_page_script(std::string) override { }
    void set_link_opener(LinkOpener) override { }
};

// "ok <json>" or the failure text.
std::string call(Context& context, std::string_view command, json args)
{
    std::string answer;
    // The reply writes to the local `answer` by reference, so this helper suits only handlers that
    // reply before they return. One that does not reply leaves the text empty.
    Invoke invoke { .name = std::string(command), .args = std::move(args),
        .reply = Reply([&](bool ok, std::string payload) { answer = ok ? "ok " + payload : payload; }) };
    // `at` throws for a command the plugin did not register, so a misspelt name fails the test
    // instead of passing quietly.
    context.commands.at(std::string(command))(invoke);
    return answer;
}

TEST(EventPlugin, EmitToReachesThePageOnlyForItsTargets)
{
    ListenerRegistry listeners;
    EventPlugin plugin(listeners, { "main" });
    Context context;
    ASSERT_TRUE(plugin.initialize(context).has_value());

    struct Row {
        int line;
        json target;
        std::string answer;
        bool delivered;
    };
    // A bare string is read as a label. A well-formed target that does not include the page, such
    // as window `other` or `App`, still answers `ok null`; only malformed targets produce an
    // error.
    Row const rows[] = {
        { __LINE__, "main", "ok null", true },
        { __LINE__, { { "kind", "Any" } }, "ok null", true },
        { __LINE__, { { "kind", "AnyLabel" }, { "label", "main" } }, "ok null", true },
        { __LINE__, { { "kind", "WebviewWindow" }, { "label", "main" } }, "ok null", true },
        { __LINE__, { { "kind", "Window" }, { "label", "other" } }, "ok null", false },
        { __LINE__, { { "kind", "App" } }, "ok null", false },
        { __LINE__, { { "kind", "Window" } }, "invalid args `target` for command `emit_to`: missing field `label`", false },
        { __LINE__, { { "kind", "Tray" } },
            "invalid args `target` for command `emit_to`: unknown variant `Tray`, expected one of `Any`, `AnyLabel`, `App`, "
            "`Window`, `Webview`, `WebviewWindow`",
            false },
        { __LINE__, 5, "invalid args `target` for command `emit_to`: invalid type: integer `5`, expected struct EventTarget", false },
        { __LINE__, nullptr, "invalid args `target` for command `emit_to`: invalid type: null, expected struct EventTarget", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Without this, the delivery recorded for one row would count towards the next.
        context.emits->seen.clear();
        EXPECT_EQ(call(context, "emit_to", { { "target", row.target }, { "event", "e" }, { "payload", { { "n", 1 } } } }), row.answer);
        // Error rows are checked too: a refused target must not emit anything.
        EXPECT_EQ(context.emits->seen, row.delivered ? std::vector<std::string> { R"(e {"n":1})" } : std::vector<std::string> {});
    }
    // Leaving `target` out is reported as a missing key, whereas an explicit null in the table
    // above is a wrong type.
    EXPECT_EQ(call(context, "emit_to", { { "event", "e" } }),
        "invalid args `target` for command `emit_to`: command emit_to missing required key target");
    EXPECT_EQ(call(context, "emit_to", { { "target", "main" }, { "event", "" } }),
        "invalid args `event` for command `emit_to`: invalid value: string \"\", expected a non-empty string");
}

TEST(EventPlugin, HeldEventsGoOutOnceThePageListensForThem)
{
    ListenerRegistry listeners;
    EventQueue queue;
    EventPlugin plugin(listeners, { "main" });
    Context context;
    ASSERT_TRUE(plugin.initialize(context).has_value());
    // Nobody listens yet: each is held, none queued.
    EXPECT_FALSE(send_when_heard(listeners, queue, "single-instance", R"({"args":["a"]})"));
    // A second event name, for which no `listen` call follows, shows below that releasing is done
    // per name.
    EXPECT_FALSE(send_when_heard(listeners, queue, "other", "1"));
    EXPECT_FALSE(send_when_heard(listeners, queue, "single-instance", R"({"args":["b"]})"));
    EXPECT_EQ(queue.size(), 0u);
    // A new document keeps what is held.
    listeners.clear();

    // Listening answers with the new listener's id and, in the same call, emits what was held
    // under that name, oldest first. These go out through the AppHandle and not through `queue`.
    EXPECT_EQ(call(context, "listen", { { "event", "single-instance" }, { "handler", 3 } }), "ok 1");
    EXPECT_EQ(context.emits->seen, (std::vector<std::string> { R"(single-instance {"args":["a"]})", R"(single-instance {"args":["b"]})" }));
    context.emits->seen.clear();
    // Once heard, the next one is queued for the page at once, and a flush is due only for
    // the first in an empty queue.
    EXPECT_TRUE(send_when_heard(listeners, queue, "single-instance", R"({"args":["c"]})"));
    EXPECT_FALSE(send_when_heard(listeners, queue, "single-instance", R"({"args":["d"]})"));
    auto const queued = queue.take(10);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].payload_json, R"({"args":["c"]})");
    // A second listener gets the next id but no replay, because the first one already took the
    // held events.
    EXPECT_EQ(call(context, "listen", { { "event", "single-instance" }, { "handler", 4 } }), "ok 2");
    EXPECT_TRUE(context.emits->seen.empty());
    // The `other` event survived both the clear and the two `listen` calls for a different name.
    EXPECT_EQ(listeners.take_held("other"), std::vector<std::string> { "1" });
}

TEST(EventPlugin, HeldEventsPastTheBoundLoseTheNewest)
{
    ListenerRegistry listeners;
    EventQueue queue;
    // Sends one event more than the bound, alternating two names. With a bound of 4 it would send
    // 0 to 4: `even` holds 0 and 2, `odd` holds 1 and 3, and 4 is dropped.
    for (std::size_t i = 0; i <= ListenerRegistry::max_held; ++i)
        send_when_heard(listeners, queue, i % 2 ? "odd" : "even", std::to_string(i));
    auto const even = listeners.take_held("even");
    auto const odd = listeners.take_held("odd");
    // The bound covers all names together; a bound per name would have kept every event here.
    EXPECT_EQ(even.size() + odd.size(), ListenerRegistry::max_held);
    // The first held (a sign-in callback, say) is kept; the one past the bound is dropped.
    ASSERT_FALSE(even.empty());
    ASSERT_FALSE(odd.empty());
    EXPECT_EQ(even.front(), "0");
    EXPECT_EQ(odd.front(), "1");
    auto const last_kept = std::to_string(ListenerRegistry::max_held - 1);
    // Which name holds the last kept event depends on whether the bound is even or odd, so either
    // is accepted.
    EXPECT_TRUE(even.back() == last_kept || odd.back() == last_kept);
}

TEST(EventPlugin, ListenArgumentsUseTheStrictReader)
{
    ListenerRegistry listeners;
    EventPlugin plugin(listeners, { "main" });
    Context context;
    ASSERT_TRUE(plugin.initialize(context).has_value());
    // 4294967296 is 2^32, one above the largest u32, so a reader that narrowed it would see 0
    // instead of refusing.
    EXPECT_EQ(call(context, "listen", { { "event", "e" }, { "handler", 4294967296 } }),
        "invalid args `handler` for command `listen`: invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(call(context, "listen", { { "event", 1 }, { "handler", 1 } }),
        "invalid args `event` for command `listen`: invalid type: integer `1`, expected a string");
    // The id is still 1, so the two refused calls above registered no listener.
    EXPECT_EQ(call(context, "listen", { { "event", "e" }, { "handler", 3 } }), "ok 1");
    EXPECT_EQ(call(context, "unlisten", { { "event", "e" } }),
        "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId");
}

}
