// Favourite commands in the real window: saved from the workbench, found on their page,
// searched, used and deleted, in both languages; then two profiles of one user kept in step
// through the stand-in of the maker's server, a second user kept apart, and every fault
// switch of the stand-in's favourites met.

#include "tests/support/secret_service.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;

// Sets a React-controlled field as typing would.
constexpr char const* set_field_js = R"JS(
    const field = document.querySelector(arguments[0]);
    Object.getOwnPropertyDescriptor(field.constructor.prototype, 'value').set.call(field, arguments[1]);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return null;
)JS";

std::string slot(std::string const& name) { return "document.querySelector('[data-slot=\"" + name + "\"]')"; }

json invoke(AppSession& app, std::string const& command, json args = json::object())
{
    return app.run_async("return await window.__OMBRIX_IPC__.invoke(arguments[0], arguments[1]);", json::array({ command, args }));
}

void show_favorites(AppSession& app, std::string const& language = "en")
{
    app.execute("location.hash = '#/favorite/commands?lng=' + arguments[0]; return null;", json::array({ language }));
    ASSERT_TRUE(page_waits_for(app, slot("favorite-row") + " || " + slot("favorite-empty")));
}

TEST(Favorites, SavedFromTheWorkbenchFoundUsedAndDeleted)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    for (auto const look : { ombrix::e2e::looks[0], ombrix::e2e::looks[1] }) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        std::string const command = "ffmpeg -hide_banner -i in-" + name + ".wav -c:a libopus out-" + name + ".opus";
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/", { { "commandText", command } }));
        // The page has taken the command from the address before the dialog opens.
        ASSERT_TRUE(page_waits_for(*app, slot("command-input") + "?.value === " + json(command).dump() + " && " + look.themed()
                    + " && !location.hash.includes('commandText')"));

        app->click("[data-slot=\"save-favorite\"]");
        ASSERT_TRUE(page_waits_for(*app, slot("favorite-title") + "?.value === " + json(command.substr(0, 32)).dump()
                    + " && document.getAnimations().every((a) => a.playState !== 'running')"));
        app->execute(set_field_js, json::array({ "[data-slot=\"favorite-title\"]", "Opus " + name }));
        app->execute(set_field_js, json::array({ "[data-slot=\"favorite-description\"]", "音频 to Opus" }));
        ASSERT_TRUE(page_waits_for(*app, slot("favorite-title") + "?.value === " + json("Opus " + name).dump() + " && "
                    + slot("favorite-description") + "?.value === " + json("音频 to Opus").dump()))
            << "the dialog did not keep what was typed into it";
        app->screenshot(std::string("favorite-save-dialog-") + name);
        app->click("[data-slot=\"favorite-save\"]");
        ASSERT_TRUE(page_waits_for(*app, "!" + slot("save-favorite-dialog") + " && [...document.querySelectorAll('[data-sonner-toast]')]"
                    ".some((t) => t.textContent.includes(" + json(look.text("Favorite saved", "收藏成功")).dump() + "))"));

        show_favorites(*app, look.language);
        std::string const row = "[...document.querySelectorAll('[data-slot=\"favorite-row\"] [data-column=\"title\"]')]"
                                ".find((cell) => cell.textContent === " + json("Opus " + name).dump() + ")";
        ASSERT_TRUE(page_waits_for(*app, row));
        app->screenshot(std::string("favorites-") + name);

        // Found by a word of its description, among the built-in commands.
        app->execute(set_field_js, json::array({ "[data-slot=\"favorite-search\"]", "音频 TO" }));
        ASSERT_TRUE(page_waits_for(*app, "document.querySelectorAll('[data-slot=\"favorite-row\"]').length === 1 && " + row));
        app->screenshot(std::string("favorites-search-") + name);

        app->click("[data-slot=\"favorite-row\"] [data-slot=\"favorite-use\"]");
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]') && " + slot("command-input")
                    + "?.value === " + json(command).dump() + " && !location.hash.includes('commandText')"));

        show_favorites(*app, look.language);
        ASSERT_TRUE(page_waits_for(*app, row));
        auto const id = app->execute("return " + row + ".closest('[data-slot=\"favorite-row\"]').dataset.favoriteId;").get<std::string>();
        app->click("[data-favorite-id=\"" + id + "\"] [data-slot=\"favorite-delete\"]");
        ASSERT_TRUE(page_waits_for(*app, slot("favorite-row") + " && !" + row));
        // Kept as a pending deletion until it can reach the account; never listed again.
        auto const pending = invoke(*app, "list_pending_favorite_command_sync");
        ASSERT_EQ(pending.size(), 1u) << pending.dump();
        EXPECT_EQ(pending[0]["syncState"], "pending_delete");
        EXPECT_EQ(pending[0]["id"], id);
        invoke(*app, "mark_favorite_commands_synced", { { "input", { { "acks", { { { "id", id } } } } } } });
    }
    app->stop();
}

// A Delete by the keyboard hands the focus to the same control of the row that took the
// deleted one's place, never to the page's heading: in each language and theme.
TEST(Favorites, AKeyboardDeleteLeavesTheFocusOnTheNextRow)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    std::string const ids = "[...document.querySelectorAll('[data-slot=\"favorite-row\"]')].map((row) => row.dataset.favoriteId)";
    for (auto const look : ombrix::e2e::looks) {
        SCOPED_TRACE(look.name());
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/favorite/commands"));
        ASSERT_TRUE(page_waits_for(*app, "document.querySelectorAll('[data-slot=\"favorite-row\"]').length >= 3 && " + look.themed()));
        auto const before = app->execute("return " + ids + ";");
        // The second row's Delete, where Tab would have brought the focus, pressed with Enter.
        app->execute("document.querySelectorAll('[data-slot=\"favorite-row\"]')[1].querySelector('[data-slot=\"favorite-delete\"]').focus(); return null;");
        app->press_keys("\uE007");
        auto const after = ombrix::e2e::page_snapshot_when(*app,
            "({ ids: " + ids + ", row: document.activeElement?.closest('[data-slot=\"favorite-row\"]')?.dataset.favoriteId ?? document.activeElement?.tagName,"
            " slot: document.activeElement?.dataset.slot ?? null })",
            "!seen.ids.includes(" + before[1].dump() + ") && seen.row !== 'BODY'");
        ASSERT_TRUE(after) << after.value;
        EXPECT_EQ(after.value["row"], before[2]) << after.value;
        EXPECT_EQ(after.value["slot"], "favorite-delete") << after.value;
        app->screenshot("favorites-after-delete-" + look.name());
    }
    app->stop();
}

// One profile of the application, as on a device of its own: its own data folder and its own
// credential store, started and stopped around a step.
class Profile {
public:
    Profile(std::string name, std::string api_base)
        : m_name(std::move(name))
        , m_api_base(std::move(api_base))
    {
        m_secrets = ombrix::tests::SecretService::start(m_home / "secrets");
    }

    // Starts the window signed in with token, on the favourites page.
    std::unique_ptr<AppSession> open(std::string const& token)
    {
        auto app = AppSession::start({ .env = { { "OMBRIX_BASE_API_URL", m_api_base },
                                           { "DBUS_SESSION_BUS_ADDRESS", m_secrets->bus_address() } },
            .home = m_home });
        EXPECT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
        // The sign-in store takes over entries left in local storage when the page starts, but
        // never over a key the keyring holds already: a change of user leaves the keyring first.
        invoke(*app, "auth_store_remove", { { "key", "auth:desktop:access_token" } });
        EXPECT_TRUE(ombrix::e2e::reload_after(*app, "localStorage.setItem('auth:desktop:access_token', arguments[0]);"
                     " location.hash = '#/favorite/commands?lng=en';",
            json::array({ token })));
        EXPECT_TRUE(page_waits_for(*app, slot("favorite-row") + " || " + slot("favorite-empty")));
        EXPECT_TRUE(page_waits_for(*app, "!" + slot("sync-now") + ".disabled && localStorage.getItem('auth:desktop:access_token') === null"));
        return app;
    }

private:
private:
    std::string m_name;
    std::string m_api_base;
    ombrix::tests::TempDir m_temp { "ombrix-e2e-" + m_name };
    fs::path const m_home = m_temp.path();
    // Declared after the folder, so that the keyring's daemons end before it goes.
    std::unique_ptr<ombrix::tests::SecretService> m_secrets;
};

// The built-in favourites a profile seeded for itself never went to the account: synced,
// without a server version.
bool built_in(json const& item) { return item["syncState"] == "synced" && item["serverVersion"].is_null(); }

// The live favourites that came from or went to the account.
std::set<std::string> shared_live(AppSession& app)
{
    std::set<std::string> ids;
    for (auto const& item : invoke(app, "list_favorite_commands", { { "limit", 200 } }))
        if (!built_in(item))
            ids.insert(item["id"].get<std::string>());
    return ids;
}

std::string first_built_in(AppSession& app)
{
    for (auto const& item : invoke(app, "list_favorite_commands"))
        if (built_in(item))
            return item["id"];
    return "";
}

// The sync error's text, as its tooltip shows it once the button has the focus (the first
// poll focuses it, a later one reads the tooltip); null while there is no error.
std::string const sync_error_text = "(() => { const button = " + slot("sync-error") + "; if (!button) return null;"
    " if (document.activeElement !== button) button.focus();"
    " return document.querySelector('[data-slot=\"tooltip-content\"] [data-slot=\"tooltip-scroll\"]')?.textContent ?? ''; })()";

// Presses Sync now and waits for its end; the new result toast's text, or the sync error's text.
std::string sync_now(AppSession& app, int seconds = 60)
{
    // Toasts already shown are marked, not removed: they belong to the page's own rendering.
    app.execute("document.querySelectorAll('[data-sonner-toast]').forEach((t) => { t.dataset.seen = '1'; });"
                " document.querySelector('[data-slot=\"sync-error\"]')?.click(); return null;");
    EXPECT_TRUE(page_waits_for(app, "!" + slot("sync-error")));
    app.click("[data-slot=\"sync-now\"]");
    // The account menu shows toasts of its own (the profile); only the sync's result counts.
    std::string const fresh = "[...document.querySelectorAll('[data-sonner-toast]:not([data-seen])')]"
                              ".find((t) => t.textContent.startsWith('Synced'))";
    // The toast leaves after a while: its text is taken in the wait that sees it.
    auto const ended = ombrix::e2e::page_snapshot_when(app,
        "({ idle: !" + slot("sync-now") + ".disabled, text: " + sync_error_text + " ?? " + fresh + "?.textContent ?? '' })",
        "seen.idle && seen.text !== ''", seconds);
    EXPECT_TRUE(ended) << ended.value;
    return ended.value.is_object() ? ended.value.value("text", "") : "";
}

json create(AppSession& app, std::string const& title)
{
    return invoke(app, "create_favorite_command", { { "input", { { "title", title }, { "command", "ffmpeg -i " + title + ".wav x.mp3" } } } });
}

std::set<std::string> server_live(ombrix::tests::StandInServer& server, std::string const& user)
{
    auto const state = server.state("favorites");
    std::set<std::string> ids;
    for (auto const& item : state["users"].value(user, json::array()))
        if (item["deleted_at"].is_null())
            ids.insert(item["id"].get<std::string>());
    return ids;
}

// Tokens that name their account in a `sub` claim, as the sign-in's tokens do.
std::string const alice = "h.eyJzdWIiOiJhbGljZSJ9.s";
std::string const bob = "h.eyJzdWIiOiJib2IifQ.s";

// The native side refuses a description past 2,000 characters in English words; the dialog
// takes no more than that from the keyboard, and says so in the page's language.
TEST(Favorites, TheSaveDialogTakesNoMoreThanTheNativeSideKeeps)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    for (auto const look : { ombrix::e2e::looks[0], ombrix::e2e::looks[1] }) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/", { { "commandText", "ffmpeg -i in.wav out-" + name + ".opus" } }));
        ASSERT_TRUE(page_waits_for(*app, look.themed() + " && !location.hash.includes('commandText')"));
        app->click("[data-slot=\"save-favorite\"]");
        ASSERT_TRUE(page_waits_for(*app, slot("favorite-description") + " && document.getAnimations().every((a) => a.playState !== 'running')"));
        app->execute(set_field_js, json::array({ "[data-slot=\"favorite-description\"]", std::string(1999, 'd') }));
        app->click("[data-slot=\"favorite-description\"]");
        app->execute("const area = " + slot("favorite-description") + "; area.setSelectionRange(area.value.length, area.value.length); return null;");
        app->press_keys("xyz");
        std::string const note = look.text("At most 2000 characters", "最多 2000 个字符");
        auto const seen = ombrix::e2e::page_snapshot_when(*app,
            "({ length: " + slot("favorite-description") + ".value.length, note: " + slot("favorite-limit") + "?.textContent ?? '' })",
            ombrix::e2e::seen_has({ { "length", 2000 }, { "note", note } }));
        EXPECT_TRUE(seen) << seen.value.dump();
        app->screenshot(std::string("favorite-save-dialog-limit-") + name);
        app->click("[data-slot=\"favorite-cancel\"]");
        ASSERT_TRUE(page_waits_for(*app, "!" + slot("save-favorite-dialog")));
    }
}

TEST(Favorites, TwoProfilesOfOneUserConvergeAndFaultsEndAsTheySay)
{
    auto server = ombrix::tests::StandInServer::start();
    server->control("accounts", { { "tokens", { { alice, "alice" }, { bob, "bob" } } } });
    Profile a("alice-a", server->base_url());
    Profile b("alice-b", server->base_url());

    std::string a1, a2, b1, during;
    {
        auto app = a.open(alice);
        // Another device of bob's saved one before anything of alice's reached the server.
        auto const status = app->run_async(
            "const r = await fetch(arguments[0] + '/api/app/favorite/commands/upsert', { method: 'POST',"
            " headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + arguments[1] },"
            " body: JSON.stringify({ device_id: 'elsewhere', items: [{ id: 'bob-early', title: 'bob early',"
            " command: 'ffmpeg -version', created_at: 1, updated_at: 1, deleted_at: null, base_version: null }] }) });"
            " return r.status;",
            json::array({ server->base_url(), bob }));
        EXPECT_EQ(status, 200);
        a1 = create(*app, "a-one")["id"];
        a2 = create(*app, "a-two")["id"];
        invoke(*app, "delete_favorite_command", { { "id", first_built_in(*app) } });
        EXPECT_EQ(sync_now(*app), "Synced (push 3, pull 3)");
        EXPECT_EQ(server_live(*server, "alice"), (std::set { a1, a2 }));
        app->stop();
    }
    {
        auto app = b.open(alice);
        // Opening the page synchronised silently: A's favourites are here, its deletion too.
        EXPECT_TRUE(page_waits_for(*app, "!" + slot("sync-now") + ".disabled && " + slot("last-sync")));
        EXPECT_EQ(shared_live(*app), (std::set { a1, a2 }));
        b1 = create(*app, "b-one")["id"];
        invoke(*app, "delete_favorite_command", { { "id", a1 } });
        EXPECT_EQ(sync_now(*app), "Synced (push 2, pull 2)");
        app->stop();
    }
    {
        auto app = a.open(alice);
        EXPECT_TRUE(page_waits_for(*app, "!" + slot("sync-now") + ".disabled && " + slot("last-sync")));
        EXPECT_EQ(shared_live(*app), (std::set { a2, b1 }));
        invoke(*app, "delete_favorite_command", { { "id", a2 } });

        // A deletion made while the creation is on its way stays pending and goes next time.
        during = create(*app, "during-push")["id"];
        server->control("favorites", { { "delay_ms", 1500 }, { "only", "upsert" } });
        app->click("[data-slot=\"sync-now\"]");
        EXPECT_TRUE(page_waits_for(*app, slot("sync-now") + ".disabled"));
        invoke(*app, "delete_favorite_command", { { "id", during } });
        EXPECT_TRUE(page_waits_for(*app, "!" + slot("sync-now") + ".disabled"));
        server->control("favorites", json::object());
        auto const pending = invoke(*app, "list_pending_favorite_command_sync");
        ASSERT_EQ(pending.size(), 1u) << pending.dump();
        EXPECT_EQ(pending[0]["id"], during);
        EXPECT_EQ(pending[0]["syncState"], "pending_delete");
        EXPECT_EQ(server_live(*server, "alice"), (std::set { b1, during }));
        EXPECT_EQ(sync_now(*app), "Synced (push 1, pull 1)");
        EXPECT_EQ(invoke(*app, "list_pending_favorite_command_sync"), json::array());
        EXPECT_EQ(server_live(*server, "alice"), (std::set { b1 }));
        app->stop();
    }
    // Bob on alice's machine: his pull starts from the beginning, not from alice's cursor, and
    // what he saves stays his.
    {
        auto app = a.open(bob);
        EXPECT_TRUE(page_waits_for(*app, "!" + slot("sync-now") + ".disabled && " + slot("last-sync")));
        EXPECT_TRUE(shared_live(*app).contains("bob-early"));
        auto const bobs = create(*app, "bob-one")["id"].get<std::string>();
        EXPECT_EQ(sync_now(*app), "Synced (push 1, pull 1)");
        EXPECT_EQ(server_live(*server, "bob"), (std::set<std::string> { "bob-early", bobs }));
        EXPECT_EQ(server_live(*server, "alice"), (std::set { b1 }));
        app->stop();
    }
    {
        auto app = b.open(alice);
        EXPECT_TRUE(page_waits_for(*app, "!" + slot("sync-now") + ".disabled && " + slot("last-sync")));
        EXPECT_EQ(shared_live(*app), (std::set { b1 }));
        EXPECT_EQ(invoke(*app, "list_pending_favorite_command_sync"), json::array());
        app->screenshot("favorites-synced-en");

        // Each fault switch, and how the run ends. The page that never stops comes last: it
        // carries the cursor past everything.
        create(*app, "b-two");
        struct Fault {
            json switches;
            std::string ends;
        };
        // The failure's own message is shown: the status, the server's words, the stalled pull.
        Fault const faults[] = {
            { { { "status", 401 } }, "favorite sync request failed: 401" },
            { { { "code", 1 }, { "message", "no auth" } }, "no auth" },
            { { { "status", 503 }, { "only", "changes" } }, "favorite sync request failed: 503" },
            // The push went through before the pull failed; the malformed entry is dropped and
            // counted, and the cursor still moves past the page.
            { { { "malformed_entry", true } }, "Synced (push 0, pull 2)" },
            { json::object(), "Synced (push 0, pull 0)" },
            { { { "delay_ms", 2500 } }, "Synced (push 0, pull 0)" },
            { { { "has_more_forever", true }, { "next_cursor", "soon" } }, "favorite sync pull made no progress" },
            { { { "has_more_forever", true } }, "Synced (push 0, pull 0)" },
        };
        for (auto const& fault : faults) {
            SCOPED_TRACE(fault.switches.dump());
            server->control("favorites", fault.switches);
            EXPECT_EQ(sync_now(*app, 90), fault.ends);
            server->control("favorites", json::object());
            if (fault.switches.contains("status") && fault.switches["status"] == 401)
                app->screenshot("favorites-sync-error-en");
        }
        for (auto const& item : invoke(*app, "list_favorite_commands_for_sync", { { "query", { { "includeDeleted", true } } } }))
            EXPECT_NE(item["id"], "");
        app->stop();
    }
}

}
