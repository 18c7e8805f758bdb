// The model manager in the real window: a model row of the test's own in the database points
// at the stand-in, which serves its file slowly; the page downloads it with a moving bar,
// shows its local path and removes it. Screenshots in both languages and both themes.

#include "src/storage/connection.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/webdriver.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;

struct Look {
    char const* language;
    char const* theme;
};
constexpr Look looks[] = { { "en", "light" }, { "zh", "dark" }, { "en", "dark" }, { "zh", "light" } };

constexpr char const* model_id = "stand-in-denoise";
constexpr char const* card = "[data-slot=\"model-card\"][data-model-id=\"stand-in-denoise\"]";
constexpr int model_size = 400'000;

void show(AppSession& app, Look look)
{
    app.execute("localStorage.setItem('theme', arguments[0]); location.hash = '#/ffmpeg/model-manager?lng=' + arguments[1];"
                " location.reload(); return null;",
        json::array({ look.theme, look.language }));
    ASSERT_TRUE(page_waits_for(app, std::string("document.documentElement.classList.contains('") + look.theme + "')"
                                        " && document.querySelector('" + card + "')"))
        << app.execute("return document.body.innerText;").dump();
    // Before any spinner turns: the shell is at rest once no animation runs.
    ASSERT_TRUE(ombrix::e2e::shell_settles(app));
}

// The test's card whole in the window, for a screenshot.
void card_into_view(AppSession& app)
{
    app.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'end' }); return null;", json::array({ card }));
}

std::string card_text(AppSession& app, std::string const& slot)
{
    return app.execute("return document.querySelector(arguments[0])?.querySelector(arguments[1])?.textContent ?? null;",
                  json::array({ card, "[data-slot=\"" + slot + "\"]" }))
        .get<std::string>();
}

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
        std::string const name = std::string(look.language) + "-" + look.theme;
        SCOPED_TRACE(name);
        show(*app, look);
        EXPECT_EQ(app->execute("return document.querySelector('h1').textContent;").get<std::string>(),
            std::string(look.language) == "zh" ? "模型管理" : "Model Manager");
        EXPECT_EQ(card_text(*app, "model-size"), "391 KB");
        card_into_view(*app);
        app->screenshot("model-manager-" + name);
    }

    show(*app, looks[0]);
    app->click(std::string(card) + " [data-slot=\"model-download\"]");
    // The bar is seen part of the way, then further along.
    ASSERT_TRUE(page_waits_for(*app, std::string("(() => { const p = document.querySelector('") + card
                                         + " [data-slot=\"model-percent\"]'); return p && parseInt(p.textContent) >= 10"
                                           " && parseInt(p.textContent) < 60; })()",
        30));
    auto const early = std::stoi(card_text(*app, "model-percent"));
    card_into_view(*app);
    app->screenshot("model-manager-downloading-en-light");
    ASSERT_TRUE(page_waits_for(*app, std::string("(() => { const p = document.querySelector('") + card
                                         + " [data-slot=\"model-percent\"]'); return p && parseInt(p.textContent) > "
                                         + std::to_string(early) + "; })()",
        30));
    auto const indicator = app->execute("return document.querySelector(arguments[0]).style.transform;",
        json::array({ std::string(card) + " [data-slot=\"progress-indicator\"]" }));
    EXPECT_NE(indicator.get<std::string>(), "translateX(-100%)");

    auto const file = app->home() / "data" / "ombrix" / "models" / model_id / "std.rnnn";
    ASSERT_TRUE(page_waits_for(*app, std::string("document.querySelector('") + card
                                         + " [data-slot=\"model-local-path\"]')?.textContent === '" + file.string() + "'",
        60));
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(model_size));
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
    EXPECT_EQ(card_text(*app, "model-status"), "Downloaded");
    EXPECT_EQ(app->execute("return document.querySelector(arguments[0]).disabled;",
                  json::array({ std::string(card) + " [data-slot=\"model-delete\"]" })),
        false);
    for (auto const look : looks) {
        std::string const name = std::string(look.language) + "-" + look.theme;
        SCOPED_TRACE(name);
        show(*app, look);
        ASSERT_TRUE(page_waits_for(*app, std::string("document.querySelector('") + card
                                             + " [data-slot=\"model-local-path\"]')?.textContent === '" + file.string() + "'"));
        card_into_view(*app);
        app->screenshot("model-manager-downloaded-" + name);
    }

    show(*app, looks[0]);
    app->click(std::string(card) + " [data-slot=\"model-delete\"]");
    ASSERT_TRUE(page_waits_for(*app, std::string("document.querySelector('") + card
                                         + " [data-slot=\"model-local-path\"]')?.textContent === 'Not downloaded yet'"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_EQ(card_text(*app, "model-status"), "Not downloaded");
    app->stop();
}

}
