/*
 * Checks that a call given to Dispatcher reaches the right handler and gets one answer through its
 * Reply. Names of the form plugin:x|y pass an access check and then go to a registered handler;
 * other names go to the application's handler. Each plugin command states whether it runs on the
 * calling thread or on the runtime. Refusals, unknown names, exceptions and dropped replies all
 * turn into failure answers, so the caller is not left waiting.
 */
#include "framework/ipc/dispatcher.hpp"
#include "tests/support/patience.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <stdexcept>

namespace {

using namespace ombrix::framework;

// Collects what the reply callback receives. It counts the calls and does not just store the last
// one, so a second answer shows up.
struct Answer {
    int calls = 0;
    bool ok = false;
    std::string payload;
};

// Builds a call whose reply writes into answer. The callback holds a reference, so answer must
// outlive the returned Invoke.
Invoke call(std::string name, Answer& answer)
{
    return Invoke {
        .name = std::move(name),
        .args = nlohmann::json::object(),
        .raw_body = false,
        .reply = Reply([&answer](bool ok, std::string payload) {
            ++answer.calls;
            answer.ok = ok;
            answer.payload = std::move(payload);
        }),
        .app = {},
    };
}

TEST(Dispatcher, ParsesPluginCommandNames)
{
    struct Row {
        int line;
        std::string_view name;
        std::optional<std::pair<std::string_view, std::string_view>> parsed;
    };
    // Both the plugin and the command part must be non-empty, and the "plugin:" prefix is
    // required.
    Row const rows[] = {
        { __LINE__, "plugin:event|listen", std::pair { "event", "listen" } },
        { __LINE__, "plugin:deep-link|get_current", std::pair { "deep-link", "get_current" } },
        { __LINE__, "plugin:event|", std::nullopt },
        { __LINE__, "plugin:|listen", std::nullopt },
        { __LINE__, "plugin:event", std::nullopt },
        { __LINE__, "event|listen", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const parsed = parse_plugin_command(row.name);
        // Stops on a mismatch, so row.parsed is known to hold a value when it is dereferenced
        // below.
        ASSERT_EQ(parsed.has_value(), row.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->plugin, row.parsed->first);
            EXPECT_EQ(parsed->command, row.parsed->second);
        }
    }
}

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce)
{
    std::vector<std::string> checked;
    Dispatcher dispatcher(
        [&checked](std::string_view command, std::string_view label) -> ombrix::Result<void> {
            // The label given to dispatch is recorded with the name, as in
            // "plugin:app|version@main".
            checked.push_back(std::string(command) + "@" + std::string(label));
            if (command == "plugin:fs|remove")
                return ombrix::make_error(ombrix::Code::denied, "Command plugin:fs|remove not allowed by ACL");
            return {};
        },
        [](Invoke& invoke) {
            // The handler's result tells whether it knows the name; false becomes the "not found"
            // answer.
            if (invoke.name == "device_id") {
                invoke.reply.resolve("abc");
                return true;
            }
            if (invoke.name == "explode")
                throw std::runtime_error("boom");
            if (invoke.name == "kept") {
                // Takes the reply and drops it without answering.
                Reply dropped = std::move(invoke.reply);
                // The command is reported as handled although nobody answered, so the failure
                // expected for "kept" has to come from the Reply being destroyed.
                return true;
            }
            return false;
        });
    bool remove_ran = false;
    // This command is registered but refused by the check; the flag shows whether its handler ran
    // regardless.
    dispatcher.add_plugin_command("plugin:fs|remove", RunOn::ui, [&remove_ran](Invoke& invoke) {
        remove_ran = true;
        invoke.reply.resolve(nullptr);
    });
    dispatcher.add_plugin_command("plugin:app|version", RunOn::ui, [](Invoke& invoke) { invoke.reply.resolve("0.1.7"); });
    dispatcher.add_plugin_command("plugin:app|crash", RunOn::ui, [](Invoke&) { throw std::logic_error("plugin bug"); });

    struct Row {
        int line;
        std::string name;
        bool ok;
        std::string payload;
    };
    // A successful payload is JSON text, so the string abc arrives with its quotes, while an error
    // is plain text.
    Row const rows[] = {
        { __LINE__, "device_id", true, "\"abc\"" },
        { __LINE__, "no_such", false, "Command no_such not found" },
        { __LINE__, "explode", false, "command explode failed: boom" },
        { __LINE__, "kept", false, "request dropped without an answer" },
        { __LINE__, "plugin:app|version", true, "\"0.1.7\"" },
        { __LINE__, "plugin:app|missing", false, "Command plugin:app|missing not found" },
        { __LINE__, "plugin:fs|remove", false, "Command plugin:fs|remove not allowed by ACL" },
        { __LINE__, "plugin:app|crash", false, "command plugin:app|crash failed: plugin bug" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        Answer answer;
        {
            // The Invoke lives only in this block, so a Reply that is still unanswered is
            // destroyed before the counts are checked.
            auto invoke = call(row.name, answer);
            dispatcher.dispatch(invoke, "main");
        }
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.payload, row.payload);
    }
    // The refused plugin command never ran, and the application's own names skip the check.
    EXPECT_FALSE(remove_ran);
    // The unregistered plugin:app|missing is in the list too, so the check runs before the handler
    // is looked up.
    EXPECT_EQ(checked, (std::vector<std::string> { "plugin:app|version@main", "plugin:app|missing@main",
                           "plugin:fs|remove@main", "plugin:app|crash@main" }));
}

TEST(Dispatcher, RuntimeCommandsRunOffTheCallingThreadAndStillAnswerOnce)
{
    // Neither an access check nor an application handler is given; plugin commands must still run
    // without them.
    Dispatcher dispatcher(nullptr, nullptr);
    auto const caller = std::this_thread::get_id();
    // The handler answers with the thread comparison itself, so "true" means it ran where its
    // RunOn value says. caller is captured by value because this runs on another thread.
    dispatcher.add_plugin_command("plugin:log|log", RunOn::runtime, [caller](Invoke& invoke) {
        invoke.reply.resolve(std::this_thread::get_id() != caller);
    });
    dispatcher.add_plugin_command("plugin:event|listen", RunOn::ui, [caller](Invoke& invoke) {
        invoke.reply.resolve(std::this_thread::get_id() == caller);
    });
    dispatcher.add_plugin_command("plugin:app|crash", RunOn::runtime, [](Invoke&) { throw std::logic_error("plugin bug"); });

    struct Row {
        int line;
        std::string name;
        std::pair<bool, std::string> answer;
    };
    Row const rows[] = {
        { __LINE__, "plugin:log|log", { true, "true" } },
        { __LINE__, "plugin:event|listen", { true, "true" } },
        { __LINE__, "plugin:app|crash", { false, "command plugin:app|crash failed: plugin bug" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // The reply may run on another thread, so the callback shares ownership of the promise and
        // does not refer to a local of this loop.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto answered = promise->get_future();
        // A promise can be set only once, so a second answer would throw from set_value and not
        // pass silently.
        Invoke invoke { .name = row.name, .reply = Reply([promise](bool ok, std::string payload) { promise->set_value({ ok, payload }); }) };
        dispatcher.dispatch(invoke, "main");
        // The wait is bounded, so a missing answer fails the row here and get does not block
        // forever.
        ASSERT_EQ(answered.wait_for(ombrix::tests::patience), std::future_status::ready);
        EXPECT_EQ(answered.get(), row.answer);
    }
}

}
