// The model manager in the real window: a model row of the test's own in the database points
// at the stand-in, which serves its file slowly; the page downloads it with a moving bar,
// shows its local path and removes it. Screenshots in both languages and both themes.

#include "src/storage/connection.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/webdriver.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::Look;
using ombrix::e2e::looks;
using ombrix::e2e::page_waits_for;

constexpr char const* model_id = "stand-in-denoise";
constexpr char const* card = "[data-slot=\"model-card\"][data-model-id=\"stand-in-denoise\"]";
constexpr int model_size = 400'000;

void show(AppSession& app, Look look)
{
    ASSERT_TRUE(ombrix::e2e::show_in(app, look, "/ffmpeg/model-manager"));
    ASSERT_TRUE(page_waits_for(app, look.themed() + " && document.querySelector('" + card + "')"))
        << app.execute("return document.body.innerText;").dump();
    // Before any spinner turns: the shell is at rest once no animation runs.
    ASSERT_TRUE(ombrix::e2e::shell_settles(app));
}

// The test's card whole in the window, for a screenshot.
void card_into_view(AppSession& app)
{
    app.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'end' }); return null;", json::array({ card }));
}

// The test's card as the page shows it, for a snapshot.
std::string const card_state = std::string(R"JS((() => {
    const card = document.querySelector(')JS") + card + R"JS(');
    const text = (slot) => card?.querySelector(`[data-slot="${slot}"]`)?.textContent ?? null;
    return {
        title: document.querySelector("h1")?.textContent ?? null,
        size: text("model-size"),
        status: text("model-status"),
        path: text("model-local-path"),
        percent: parseInt(text("model-percent")),
        indicator: card?.querySelector('[data-slot="progress-indicator"]')?.style.transform ?? null,
        deletable: card?.querySelector('[data-slot="model-delete"]')?.disabled === false,
    };
})())JS";

TEST(ModelManager, DownloadsWithAMovingBarShowsThePathAndRemoves)
{
    auto server = ombrix::tests::StandInServer::start();
    // Pieces of 16 KiB every 150 ms: about four seconds for the whole file.
    server->control("models", { { "files", { { "std.rnnn", { { "size", model_size }, { "throttle_ms", 150 } } } } } });

    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    // Start-up has made the database; the test's model sits beside the built-in ones.
    auto const database = app->home() / "data" / "ombrix" / "ombrix.db";
    {
        auto connection = ombrix::storage::Connection::open(
            ombrix::storage::DatabaseTarget::file(database, ombrix::storage::OpenMode::ReadWrite))
                              .value();
        ASSERT_TRUE(connection->execute(
            "INSERT INTO ffmpeg_models (id, name, slug, model_type, provider, description, version, download_url, "
            "file_name, file_size, command_hint, updated_at) VALUES (?1, 'Stand-in Denoise', ?1, 'Denoise', 'stand-in', "
            "'A small noise model served from loopback.', 'std', ?2, 'std.rnnn', ?3, "
            "'-af arnndn=model=std.rnnn:mix=0.8', 1)",
            std::string(model_id), server->url("/models/std.rnnn?download=true"), model_size));
    }

    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look);
        auto const shown = ombrix::e2e::page_snapshot_when(*app, card_state,
            ombrix::e2e::seen_has({ { "title", look.text("Model Manager", "模型管理") }, { "size", "391 KB" } }));
        EXPECT_TRUE(shown) << shown.value;
        card_into_view(*app);
        app->screenshot("model-manager-" + name);
    }

    show(*app, looks[0]);
    // Every value the bar takes from the click on: on a busy machine the download may end
    // between two looks at the page.
    app->execute("const card = arguments[0];"
                 "window.__barValues = [];"
                 "const record = () => {"
                 "  const found = document.querySelector(card);"
                 "  const text = found?.querySelector('[data-slot=\"model-percent\"]')?.textContent;"
                 "  if (text == null) return;"
                 "  const value = { percent: parseInt(text),"
                 "    indicator: found.querySelector('[data-slot=\"progress-indicator\"]')?.style.transform ?? null };"
                 "  const last = window.__barValues.at(-1);"
                 "  if (!last || last.percent !== value.percent || last.indicator !== value.indicator)"
                 "    window.__barValues.push(value);"
                 "};"
                 "new MutationObserver(record).observe(document.body,"
                 "  { subtree: true, childList: true, attributes: true, characterData: true });"
                 "document.querySelector(card + ' [data-slot=\"model-download\"]').click();"
                 "return null;",
        json::array({ card }));
    // The bar is seen part of the way, then further along, its indicator moved.
    ASSERT_TRUE(page_waits_for(*app, "new Set(window.__barValues.filter((v) => v.percent > 0 && v.percent < 100"
                                     " && v.indicator !== null && v.indicator !== 'translateX(-100%)').map((v) => v.percent)).size >= 2"))
        << app->execute("return window.__barValues;").dump();
    card_into_view(*app);
    app->screenshot("model-manager-downloading-en-light");
    auto const values = app->execute("return window.__barValues.map((v) => v.percent).filter(Number.isFinite);").get<std::vector<int>>();
    EXPECT_TRUE(std::ranges::is_sorted(values)) << "the bar went back: " << json(values).dump();

    auto const file = app->home() / "data" / "ombrix" / "models" / model_id / "std.rnnn";
    auto const downloaded = ombrix::e2e::page_snapshot_when(*app, card_state,
        ombrix::e2e::seen_has({ { "path", file.string() }, { "status", "Downloaded" }, { "deletable", true } }));
    ASSERT_TRUE(downloaded) << downloaded.value;
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(model_size));
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        show(*app, look);
        ASSERT_TRUE(page_waits_for(*app, std::string("document.querySelector('") + card
                                             + " [data-slot=\"model-local-path\"]')?.textContent === '" + file.string() + "'"));
        card_into_view(*app);
        app->screenshot("model-manager-downloaded-" + name);
    }

    show(*app, looks[0]);
    app->click(std::string(card) + " [data-slot=\"model-delete\"]");
    auto const removed = ombrix::e2e::page_snapshot_when(*app, card_state,
        ombrix::e2e::seen_has({ { "path", "Not downloaded yet" }, { "status", "Not downloaded" } }));
    ASSERT_TRUE(removed) << removed.value;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path()));
    app->stop();
}

}
