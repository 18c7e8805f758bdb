// Text from outside in every field that reaches the page: a favourite, a history row, a
// catalogue version, a model, the user's profile, a toast, a log line and the inputs of a
// command all carry a direction override and right-to-left letters. Every page shows the
// letters, and no page holds a direction control in its text, its attributes or its fields.

#include "src/storage/connection.hpp"
#include "tests/support/look.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;

// An override that would turn what follows around, an invisible right-to-left mark, then Hebrew
// letters named after the field, so that the sweep sees each field reach its page.
std::string outside(std::string const& field) { return "\u202E" "\u200F" "\u05E9\u05DC\u05D5\u05DD-" + field; }
std::string shown(std::string const& field) { return "\u05E9\u05DC\u05D5\u05DD-" + field; }

// The page's text as a reader meets it (every text node, the fields' values, the attributes
// that are shown or read out), whether a character of the property Bidi_Control is in it (the
// page's own rule, so the marks count as the overrides do), and which of the expected texts it
// holds.
std::string sweep(std::vector<std::string> const& expected)
{
    return "(() => {\n"
           "  const texts = [document.title, document.body.textContent];\n"
           "  for (const e of document.querySelectorAll('*')) {\n"
           "    for (const name of ['title', 'aria-label', 'placeholder', 'alt']) { const v = e.getAttribute(name); if (v) texts.push(v); }\n"
           "    if ((e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement) && e.value) texts.push(e.value);\n"
           "  }\n"
           "  const all = texts.join('\\n');\n"
           "  const at = all.search(/\\p{Bidi_Control}/u);\n"
           "  return { control: at < 0 ? null : all.slice(Math.max(0, at - 60), at + 60),\n"
           "           missing: " + json(expected).dump() + ".filter((text) => !all.includes(text)) };\n"
           "})()";
}

std::string const settled = "seen.missing.length === 0";

TEST(OutsideText, NoPageHoldsADirectionControlOfWhatCameFromOutside)
{
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    ombrix::tests::TempDir const temp { "ombrix-e2e-outside" };
    fs::path const& home = temp.path();
    auto keyring = ombrix::tests::SecretService::start(home / "keyring");
    auto server = ombrix::tests::StandInServer::start();
    std::string const token = "h.eyJzdWIiOiJvdXRzaWRlIn0.s";
    server->control("accounts", { { "tokens", { { token, "outside-user" } } } });
    server->control("signin",
        { { "profiles",
            { { "outside-user", { { "id", "outside-user" }, { "name", outside("name") }, { "email", outside("mail@example.test") } } } } } });
    server->control("catalogue",
        { { "versions",
            { { "rows",
                json::array({ { { "source", outside("source") }, { "os", "linux" }, { "version", outside("7.1") },
                    { "publishedAt", "2026-06-01" }, { "arch", "x86_64" },
                    { "downloadUrl", server->url("/builds/outside.tar.xz") } } }) } } } });

    auto app = AppSession::start({ .env = { { "OMBRIX_BASE_API_URL", server->base_url() },
                                       { "OMBRIX_FFMPEG_SOURCES_URL", server->url("/api/app/ffmpeg/versions") },
                                       { "DBUS_SESSION_BUS_ADDRESS", keyring->bus_address() } },
        .home = home / "app" });
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));

    // A history row and a model, as stored rows; a favourite, through the page's own call.
    {
        auto connection = ombrix::storage::Connection::open(ombrix::storage::DatabaseTarget::file(
                                                                 app->home() / "data" / "ombrix" / "ombrix.db", ombrix::storage::OpenMode::ReadWrite))
                              .value();
        ASSERT_TRUE(connection->execute(
            "INSERT INTO task_history (id, task_type, status, input_path, output_path, created_at, finished_at,"
            " error_message, task_data) VALUES ('e2e-outside', ?1, ?2, '/in.wav', ?3, 1700000000000, 1700000001000, ?4, '{}')",
            outside("type"), outside("status"), "/out/" + outside("output") + ".mp3", ""));
        ASSERT_TRUE(connection->execute(
            "INSERT INTO task_history (id, task_type, status, input_path, output_path, created_at, finished_at,"
            " error_message, task_data) VALUES ('e2e-failed', 'ffmpeg', 'error', '/in.wav', '/out/x.mp3', 1700000000000,"
            " 1700000001000, ?1, '{}')",
            outside("error")));
        ASSERT_TRUE(connection->execute(
            "INSERT INTO ffmpeg_models (id, name, slug, model_type, provider, description, version, download_url, file_name,"
            " file_size, local_path, command_hint, updated_at, download_state, installed)"
            " VALUES ('outside-model', ?1, 'outside', ?2, ?3, ?4, '1', ?5, 'm.rnnn', 10, ?6, ?7, 1, 'downloaded', 1)",
            outside("model"), outside("kind"), outside("provider"), outside("description"), "https://example.test/" + outside("url"),
            "/models/" + outside("path"), outside("hint")));
    }
    app->run_async("return await window.__OMBRIX_IPC__.invoke('create_favorite_command', { input: arguments[0] });",
        json::array({ { { "title", outside("title") }, { "description", outside("note") },
            { "command", "ffmpeg -i /in/" + outside("favourite") + ".mp4 out.mkv" } } }));
    // Signed in with a token the stand-in knows; the sign-in store takes it over at the start.
    ASSERT_TRUE(ombrix::e2e::reload_after(*app, "localStorage.setItem('auth:desktop:access_token', arguments[0]);", json::array({ token })));

    // The workbench: two inputs that FFmpeg does not find, so their names come back in its log
    // and in the error.
    std::string const command = "ffmpeg -hide_banner -i /nonexistent/" + outside("input") + ".wav -i /nonexistent/"
        + outside("second") + ".wav " + (app->home() / "out.mp3").string();
    app->execute("location.hash = '#/?lng=en&commandText=' + encodeURIComponent(arguments[0]); return null;", json::array({ command }));
    ASSERT_TRUE(page_waits_for(*app,
        "document.querySelector('[data-slot=\"runtime-badge\"]')?.dataset.stage === 'ready'"
        " && !location.hash.includes('commandText') && document.querySelector('[data-slot=\"command-input\"]')?.value !== ''",
        120));
    app->execute("document.querySelector('[data-slot=\"run-command\"]').click(); return null;");
    auto const home_page = ombrix::e2e::page_snapshot_when(*app, sweep({ shown("input"), shown("second") }),
        settled + " && document.querySelector('[data-slot=\"status-line\"]')?.dataset.kind === 'error'"
                  " && document.querySelector('[data-slot=\"log-viewer\"]').textContent.includes(" + json(shown("input")).dump() + ")");
    ASSERT_TRUE(home_page) << home_page.value;
    EXPECT_EQ(home_page.value["control"], nullptr) << home_page.value;
    app->screenshot("outside-text-home");

    struct Page {
        char const* route;
        char const* page;
        std::vector<std::string> texts;
    };
    std::vector<Page> const pages {
        { "/favorite/commands", "favorite-commands", { shown("title"), shown("note") } },
        { "/tasks", "tasks", { shown("type"), shown("status"), shown("output") } },
        { "/ffmpeg/version-manager", "version-manager", { shown("source"), shown("7.1") } },
        { "/ffmpeg/model-manager", "model-manager",
            { shown("model"), shown("kind"), shown("provider"), shown("description"), shown("url"), shown("path"), shown("hint") } },
    };
    for (auto const look : ombrix::e2e::looks) {
        SCOPED_TRACE(look.name());
        for (auto const& page : pages) {
            SCOPED_TRACE(page.route);
            ASSERT_TRUE(ombrix::e2e::show_in(*app, look, page.route));
            auto const seen = ombrix::e2e::page_snapshot_when(*app, sweep(page.texts),
                settled + " && !!document.querySelector('[data-page=\"" + page.page + "\"]')", 120);
            ASSERT_TRUE(seen) << seen.value;
            EXPECT_EQ(seen.value["control"], nullptr) << seen.value;
            app->screenshot(std::string("outside-text-") + page.page + "-" + look.name());
        }
    }

    // Removing the model names it in its toast (or names its path in the failure); the
    // history's error opens in its tooltip; the account menu shows the profile; Use hands the
    // favourite's command to the workbench.
    ASSERT_TRUE(ombrix::e2e::show_in(*app, ombrix::e2e::looks[0], "/ffmpeg/model-manager"));
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-model-id=\"outside-model\"] [data-slot=\"model-delete\"]')?.disabled === false"));
    app->execute("document.querySelector('[data-model-id=\"outside-model\"] [data-slot=\"model-delete\"]').click(); return null;");
    auto const toast = ombrix::e2e::page_snapshot_when(*app, sweep({}),
        "[...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('\u05E9\u05DC\u05D5\u05DD-'))");
    ASSERT_TRUE(toast) << toast.value;
    EXPECT_EQ(toast.value["control"], nullptr) << toast.value;
    app->screenshot("outside-text-toast");

    ASSERT_TRUE(ombrix::e2e::show_in(*app, ombrix::e2e::looks[0], "/tasks"));
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-task-id=\"e2e-outside\"]')"));
    app->execute("document.querySelector('[data-task-id=\"e2e-failed\"] [data-slot=\"error-detail\"]').focus(); return null;");
    auto const tip = ombrix::e2e::page_snapshot_when(*app, sweep({ shown("error") }),
        settled + " && !!document.querySelector('[data-slot=\"tooltip-content\"]')");
    ASSERT_TRUE(tip) << tip.value;
    EXPECT_EQ(tip.value["control"], nullptr) << tip.value;
    app->execute("document.activeElement?.blur(); return null;");

    ombrix::e2e::press(*app, "[data-slot=\"user-menu-trigger\"]");
    auto const menu = ombrix::e2e::page_snapshot_when(*app, sweep({ shown("name"), shown("mail@example.test") }),
        settled + " && !!document.querySelector('[data-slot=\"user-menu\"]')");
    ASSERT_TRUE(menu) << menu.value;
    EXPECT_EQ(menu.value["control"], nullptr) << menu.value;
    app->screenshot("outside-text-user-menu");
    app->execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return null;");

    ASSERT_TRUE(ombrix::e2e::show_in(*app, ombrix::e2e::looks[0], "/favorite/commands"));
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"favorite-use\"]')"));
    app->execute("[...document.querySelectorAll('[data-slot=\"favorite-row\"]')].find((row) => row.textContent.includes("
            + json(shown("title")).dump() + ")).querySelector('[data-slot=\"favorite-use\"]').click(); return null;");
    auto const used = ombrix::e2e::page_snapshot_when(*app, sweep({ shown("favourite") }),
        settled + " && !!document.querySelector('[data-page=\"home\"]')");
    ASSERT_TRUE(used) << used.value;
    EXPECT_EQ(used.value["control"], nullptr) << used.value;

    // Stored state from outside too: an older page's or a hand-edited settings store with a
    // number for the folder and the command. The workbench draws with its defaults.
    ASSERT_TRUE(ombrix::e2e::reload_after(*app,
        "localStorage.setItem('settings_store', JSON.stringify({ state: { outputPath: 7, homeCommandText: 7 }, version: 0 }));"));
    auto const repaired = ombrix::e2e::page_snapshot_when(*app,
        "({ page: !!document.querySelector('[data-page=\"home\"]'), command: document.querySelector('[data-slot=\"command-input\"]')?.value,"
        " folder: document.querySelector('[data-slot=\"output-folder-line\"]')?.textContent })",
        "seen.page && typeof seen.command === 'string' && seen.command.startsWith('ffmpeg') && !!seen.folder && !seen.folder.endsWith(':7')");
    ASSERT_TRUE(repaired) << repaired.value;
    app->screenshot("outside-text-stored-settings");
    app->stop();
}

}
