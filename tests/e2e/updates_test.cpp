// Updates in the real window, against the stand-in's release endpoint: failing checks force
// the update page, a newer release is offered, a mandatory one installs and restarts into
// the new build, and a package that does not verify leaves the old executable in place.

#include "tests/support/look.hpp"
#include "tests/support/minisign_key.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace ombrix;
using e2e::AppOptions;
using e2e::AppSession;
using e2e::looks;
using e2e::page_waits_for;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class Updates : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program runs from a folder of its own, which an update may rewrite.
        fs::copy_file(OMBRIX_E2E_APP, m_executable);
        fs::permissions(m_executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    std::unique_ptr<AppSession> start()
    {
        AppOptions options;
        options.binary = m_executable;
        options.env["OMBRIX_BASE_API_URL"] = m_server->base_url();
        options.env["OMBRIX_E2E_UPDATER_PUBKEY"] = m_key.public_base64();
        return AppSession::start(std::move(options));
    }

    // The release endpoint offers 0.1.8 with the next build as its package.
    void offer(Json switches)
    {
        switches.emplace("version", "0.1.8");
        switches.emplace("notes", "Faster start-up.");
        switches.emplace("package", std::string(OMBRIX_E2E_APP_NEXT));
        m_server->control("releases", switches);
    }

    Json guard(AppSession& app)
    {
        return app.run_async(R"JS(return await window.__OMBRIX_IPC__.invoke("updater_guard_get_status", {});)JS");
    }

    std::size_t requests_to(std::string const& path)
    {
        std::size_t count = 0;
        for (auto const& request : m_server->requests())
            count += request.value("path", "") == path;
        return count;
    }

    std::vector<std::string> install_folder() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_install.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<tests::StandInServer> m_server = tests::StandInServer::start();
    tests::MinisignKey m_key;
    tests::TempDir m_install;
    fs::path m_executable = m_install / "ombrix";
};

std::string const fail_count = "document.querySelector('[data-slot=\"fail-count\"] span')?.textContent";
std::string const toasts = "[...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent).join('|')";
// The native guard's count, read from the page so that a wait can poll it.
std::string const guard_count
    = "(await window.__OMBRIX_IPC__.invoke('updater_guard_get_status', {})).effectiveFailCount";

TEST_F(Updates, TwentyFailedChecksForceTheUpdatePageAndASucceedingRetryClearsTheGuard)
{
    m_server->control("releases", { { "fail", "status" } });
    auto app = start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    // The check at start has counted the first failure.
    auto const first = e2e::page_snapshot_when(*app, guard_count, "seen === 1");
    ASSERT_TRUE(first) << first.value;
    app->run_async(R"JS(
        for (let i = 0; i < 18; i++)
            await window.__OMBRIX_IPC__.invoke("updater_guard_report_failure", { reason: "earlier start" });
        return null;
    )JS");
    // The next start's check is the twentieth failure.
    ASSERT_TRUE(e2e::reload_after(*app));
    std::string const page = "({ hash: location.hash, count: " + fail_count + ", title: document.querySelector('h1')?.textContent })";
    auto const forced = e2e::page_snapshot_when(*app, page,
        "seen.hash.startsWith('#/force-update') && seen.count === '20' && seen.title === 'Update App'");
    ASSERT_TRUE(forced) << forced.value;
    auto const status = guard(*app);
    EXPECT_EQ(status["shouldForceUpdate"], true);
    EXPECT_EQ(status["effectiveFailCount"], 20);

    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(e2e::show_in(*app, look, "/force-update"));
        std::string const title = look.text("Update App", "更新应用");
        auto const shown = e2e::page_snapshot_when(*app,
            "({ theme: document.documentElement.className, count: " + fail_count + ", title: document.querySelector('h1')?.textContent })",
            "seen.theme.includes(" + Json(look.theme).dump() + ") && seen.count === '20' && seen.title === " + Json(title).dump());
        ASSERT_TRUE(shown) << shown.value;
        app->screenshot("force-update-" + name);
    }

    // Opening the page directly ran no check; the server now answers with nothing newer.
    m_server->control("releases", Json::object());
    app->click("[data-page=\"force-update\"] button");
    auto const retried = e2e::page_snapshot_when(*app, "({ hash: location.hash, count: " + fail_count + " })",
        "seen.count === '0' && seen.hash.startsWith('#/force-update')");
    ASSERT_TRUE(retried) << retried.value;
    auto const cleared = guard(*app);
    EXPECT_EQ(cleared["shouldForceUpdate"], false);
    EXPECT_TRUE(cleared["lastSuccessAtMs"].is_number_integer());
    app->stop();
}

// The text "false" is how a server writes no: this one is offered like any other and nothing
// is installed unasked.
TEST_F(Updates, ANewerReleaseIsOffered)
{
    offer({ { "signature", "" }, { "mandatory", "false" } });
    auto app = start();
    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(e2e::show_in(*app, look, "/"));
        // The offer with its notes and its button, the same fixed texts in either language.
        Json const parts = { "New update available 0.1.8", "Faster start-up.", "Update" };
        auto const offered = e2e::page_snapshot_when(*app,
            "({ theme: document.documentElement.className, toasts: " + toasts + " })",
            "seen.theme.includes(" + Json(look.theme).dump()
                + ") && " + parts.dump() + ".every((part) => seen.toasts.includes(part))");
        ASSERT_TRUE(offered) << offered.value;
        ASSERT_TRUE(e2e::shell_settles(*app));
        app->screenshot("update-offer-" + name);
    }
    auto const status = guard(*app);
    EXPECT_EQ(status["effectiveFailCount"], 0);
    EXPECT_TRUE(status["lastSuccessAtMs"].is_number_integer());
    // Offered, not taken: nothing was downloaded.
    EXPECT_EQ(requests_to("/releases/package"), 0u);
    app->stop();
}

// 900 KB of release notes (the native check takes up to 1 MiB): the offer's notes are cut and
// scroll inside it, so in the default 980x600 window the whole toast is in view and a real click
// reaches Update.
TEST_F(Updates, LongReleaseNotesKeepUpdateInTheWindow)
{
    std::string notes;
    for (int i = 0; notes.size() < 900 * 1000; ++i)
        notes += "- Mended item " + std::to_string(i) + ": the workbench keeps its place after a long run.\n";
    offer({ { "signature", "" }, { "notes", notes } });
    auto app = start();
    std::string const offer_box = R"JS((() => {
        const toast = [...document.querySelectorAll('[data-sonner-toast]')].find((t) => t.textContent.includes('0.1.8') && t.querySelector('[data-button]'));
        const button = toast?.querySelector('[data-button]');
        if (!button) return null;
        const t = toast.getBoundingClientRect(), b = button.getBoundingClientRect();
        const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        const notes = toast.querySelector('[data-description]');
        return { width: innerWidth, height: innerHeight, top: t.top, bottom: t.bottom, button: button.textContent,
                 hit: !!hit && button.contains(hit), scrolls: notes.scrollHeight > notes.clientHeight,
                 moving: toast.getAnimations().some((a) => a.playState === 'running') };
    })())JS";
    for (auto const look : { looks[0], looks[1] }) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(e2e::show_in(*app, look, "/"));
        auto const shown = e2e::page_snapshot_when(*app, offer_box,
            "seen !== null && !seen.moving && seen.top >= 0 && seen.bottom <= seen.height && seen.hit && seen.scrolls");
        ASSERT_TRUE(shown) << shown.value;
        EXPECT_EQ(shown.value["width"], 980);
        EXPECT_EQ(shown.value["height"], 600);
        EXPECT_EQ(shown.value["button"], "Update");
        app->screenshot("update-offer-long-notes-" + name);
    }
    // A real click reaches it: the install starts (and, unsigned, is refused), said in the
    // fixed English whatever the page's language.
    app->click("[data-sonner-toast] [data-button]");
    auto const refused = e2e::page_snapshot_when(*app, toasts, "seen.includes('Update failed')");
    EXPECT_TRUE(refused) << refused.value;
    app->stop();
}

TEST_F(Updates, AMandatoryReleaseInstallsAndRestartsIntoTheNewBuild)
{
    offer({ { "mandatory", true }, { "signature", tests::base64(m_key.sign_package(OMBRIX_E2E_APP_NEXT, "0.1.8")) } });
    auto app = start();
    // The plugin's check and the page's release fetch, then the new image's check at its
    // start: 0.1.8 is its own version, so nothing more.
    bool restarted = false;
    for (int i = 0; i < 600 && !restarted; ++i) {
        restarted = requests_to("/api/app/latest") >= 3;
        if (!restarted)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(restarted);
    EXPECT_EQ(requests_to("/releases/package"), 1u);
    EXPECT_EQ(tests::read_bytes(m_executable), tests::read_bytes(OMBRIX_E2E_APP_NEXT));
    // The program it replaced waited beside it as ombrix.previous; the new one, once started
    // (storage up, the page served), removes it.
    bool forgotten = false;
    for (int i = 0; i < 300 && !forgotten; ++i) {
        forgotten = install_folder() == std::vector<std::string> { "ombrix" };
        if (!forgotten)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(install_folder(), std::vector<std::string> { "ombrix" });
    // A process runs the file now at that path (the old image would read "(deleted)").
    bool running = false;
    for (auto const& process : fs::directory_iterator("/proc")) {
        std::error_code error;
        running = running || fs::read_symlink(process.path() / "exe", error) == m_executable;
    }
    EXPECT_TRUE(running);
    app->stop();
}

// The keyboard on the toasts (Alt+T, the toaster's own key) holds them as they are: the
// install's loading toast keeps its spinner and stays while the package comes; the failure
// that follows stays an error. In each language and theme.
TEST_F(Updates, HeldByTheKeyboardTheInstallsToastsKeepTheirKind)
{
    auto app = start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    auto const held = [](char const* kind) {
        return std::string("document.activeElement?.closest('[data-sonner-toaster]') && document.querySelector('[data-sonner-toast][data-type=\"")
            + kind + "\"]') && document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)";
    };
    for (auto const look : looks) {
        SCOPED_TRACE(look.name());
        offer({ { "mandatory", true }, { "fail", "stall_package" }, { "delay_ms", 6000 },
            { "signature", tests::base64(m_key.sign_package(OMBRIX_E2E_APP_NEXT, "0.1.8")) } });
        ASSERT_TRUE(e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-sonner-toast][data-type=\"loading\"]') && " + look.themed()));
        app->press_keys("t", "\uE00A");
        auto const loading = e2e::page_snapshot_when(*app,
            "({ loader: !!document.querySelector('[data-sonner-toast][data-type=\"loading\"] .sonner-loading-wrapper[data-visible=\"true\"]'), toasts: " + toasts + " })",
            held("loading"));
        ASSERT_TRUE(loading) << loading.value;
        EXPECT_TRUE(loading.value["loader"]) << loading.value;
        app->screenshot("update-held-loading-" + look.name());
        // The cut package ends the install; its failure comes while the keyboard is still there.
        auto const failed = e2e::page_snapshot_when(*app, toasts, held("error") + " && seen.includes('Update failed')");
        ASSERT_TRUE(failed) << failed.value;
        EXPECT_FALSE(app->execute("return !!document.querySelector('[data-sonner-toast][data-type=\"loading\"]');").get<bool>());
        app->screenshot("update-held-error-" + look.name());
        m_server->control("releases", Json::object());
    }
    app->stop();
}

TEST_F(Updates, APackageThatDoesNotVerifyLeavesTheOldExecutableAndShowsTheFailure)
{
    tests::MinisignKey const stranger;
    offer({ { "mandatory", true }, { "signature", tests::base64(stranger.sign_package(OMBRIX_E2E_APP_NEXT, "0.1.8")) } });
    auto const before = tests::read_bytes(m_executable);
    auto app = start();
    // The toast leaves after a few seconds: what it said is taken when the wait sees it.
    auto const refused = e2e::page_snapshot_when(*app, toasts,
        "seen.includes('Update failed') && seen.includes('Please try again later.')");
    ASSERT_TRUE(refused) << refused.value;
    app->screenshot("update-refused-en-light");
    // Refused at its signed comment, which another key made: the package is never fetched.
    EXPECT_EQ(requests_to("/releases/package"), 0u);
    EXPECT_TRUE(tests::read_bytes(m_executable) == before);
    EXPECT_EQ(install_folder(), std::vector<std::string> { "ombrix" });
    // The refused install is a failed check for the guard, reported after the toast shows.
    auto const counted = e2e::page_snapshot_when(*app, guard_count, "seen === 1");
    EXPECT_TRUE(counted) << counted.value;
    app->stop();
}

}
