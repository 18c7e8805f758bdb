// The front end in the real window: start-up, its lines in the application log, and the
// language choice across a restart.

#include "tests/support/files.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using ombrix::e2e::page_waits_for;
using testing::HasSubstr;

std::string read_log(AppSession const& app)
{
    return ombrix::tests::read_bytes(app.home() / "data" / "com.ombrix" / "logs" / "OmbriX.log");
}

// The log as it was when it first held needle; empty when it never did within a minute.
std::string log_waits_for(AppSession const& app, std::string const& needle)
{
    for (int i = 0; i < 600; ++i) {
        auto log = read_log(app);
        if (log.find(needle) != std::string::npos)
            return log;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

constexpr char const* shell_with_home = "document.querySelector('[data-slot=\"app-shell\"]') && "
                                        "document.querySelector('[data-page=\"home\"]')";

TEST(Frontend, BootsIntoTheShellWithTheHomePage)
{
    auto app = AppSession::start();
    // The start-up loader has gone once the shell shows.
    ASSERT_TRUE(page_waits_for(*app, std::string(shell_with_home) + " && document.querySelector('.loader-wrapper') === null"));
    ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
    app->screenshot("frontend-home");
}

TEST(Frontend, UnknownPathShowsTheCrashPage)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, shell_with_home));
    app->execute("location.hash = '#/nowhere'; return null;");
    ASSERT_TRUE(page_waits_for(*app, "document.body.innerText.includes('返回首页') && document.querySelector('[data-slot=\"app-shell\"]') === null"));
    EXPECT_NE(log_waits_for(*app, "Route Error Caught:"), "");
}

TEST(Frontend, ConsoleLinesAndUncaughtErrorsReachTheLog)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, shell_with_home));
    app->execute(R"JS(
        // Two callers at different depths: the engine drops frames on tail calls, so a place
        // read at a fixed stack depth would name a caller here.
        function firstCaller() { console.warn("e2e console warning"); }
        function secondCaller() { return (() => console.warn("e2e second warning"))(); }
        firstCaller();
        secondCaller();
        console.log("e2e plain log line");
        console.debug("e2e debug line");
        setTimeout(() => { throw new Error("e2e uncaught failure"); }, 0);
        return null;
    )JS");
    EXPECT_NE(log_waits_for(*app, "e2e uncaught failure"), "");
    auto const log = log_waits_for(*app, "e2e second warning");
    ASSERT_NE(log, "");
    EXPECT_THAT(log, HasSubstr("[CLIENT:js]"));
    EXPECT_THAT(log, testing::Not(HasSubstr("e2e plain log line")));
    EXPECT_THAT(log, testing::Not(HasSubstr("e2e debug line")));

    // Every forwarded line carries one place: the forwarding function in the page's script.
    std::smatch first;
    std::smatch second;
    ASSERT_TRUE(std::regex_search(log, first, std::regex("\\[WARN\\]\\[(webview:[^\\]]*)\\] e2e console warning\n")));
    ASSERT_TRUE(std::regex_search(log, second, std::regex("\\[WARN\\]\\[(webview:[^\\]]*)\\] e2e second warning\n")));
    EXPECT_EQ(first[1].str(), second[1].str());
    EXPECT_THAT(first[1].str(), HasSubstr("ombrix-app://localhost/assets/"));
    EXPECT_THAT(first[1].str(), testing::Not(HasSubstr("Caller")));
}

TEST(Frontend, ChineseSurvivesARestart)
{
    ombrix::tests::TempDir const temp { "ombrix-e2e-lang" };
    fs::path const& home = temp.path();
    {
        auto first = AppSession::start({ .home = home });
        ASSERT_TRUE(page_waits_for(*first, shell_with_home));
        EXPECT_TRUE(page_waits_for(*first, "document.body.innerText.includes('Home')"));
        // The address query is the first source of the detection order; the choice is then stored.
        ASSERT_TRUE(ombrix::e2e::reload_after(*first, "location.hash = '#/?lng=zh';"));
        ASSERT_TRUE(page_waits_for(*first, "document.body.innerText.includes('首页') && localStorage.getItem('ombrix_language') === 'zh'"));
        first->stop();
    }
    {
        auto second = AppSession::start({ .home = home });
        // Chinese from the stored choice: the address carries no language now.
        ASSERT_TRUE(page_waits_for(*second, std::string(shell_with_home)
                + " && document.body.innerText.includes('首页') && !location.hash.includes('lng')"));
        ASSERT_TRUE(ombrix::e2e::shell_settles(*second));
        second->screenshot("frontend-zh-after-restart");
    }
}

}

namespace {

// A start under a Chinese system locale, nothing stored: the web view prefers zh-CN, the shell
// speaks Chinese, and the detected code is what gets stored.
TEST(Frontend, ChineseFromTheSystemLocale)
{
    auto app = AppSession::start({ .env = { { "LANG", "zh_CN.UTF-8" }, { "LC_ALL", "zh_CN.UTF-8" }, { "LANGUAGE", "zh_CN" } } });
    auto const seen = ombrix::e2e::page_snapshot_when(*app, R"JS(await (async () => {
        const codes = ["iiiiiiii", "MMMMMMMM"].map((text) => {
            const code = document.createElement("code");
            code.textContent = text;
            document.body.append(code);
            return code;
        });
        // Measured in the code font itself, not in a fallback shown while it loads.
        codes[0].getBoundingClientRect();
        await document.fonts.ready;
        const monoWidths = codes.map((code) => Math.round(code.getBoundingClientRect().width));
        codes.forEach((code) => code.remove());
        return {
            shell: !!()JS" + std::string(shell_with_home) + R"JS(),
            chinese: document.body.innerText.includes("首页"),
            preferred: navigator.language,
            stored: localStorage.getItem("ombrix_language"),
            cookie: document.cookie,
            monoWidths,
        };
    })())JS",
        // Code keeps to one width per character under this locale as well.
        "seen.shell && seen.chinese && seen.stored === 'zh-CN' && seen.monoWidths[0] === seen.monoWidths[1]");
    ASSERT_TRUE(seen) << seen.value;
    EXPECT_EQ(seen.value["preferred"], "zh-CN");
    // The web view keeps no cookies for the app's own scheme, so the choice lives in local
    // storage alone; a cookie showing up here means the page could use one after all.
    EXPECT_EQ(seen.value["cookie"], "");
    ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
    app->screenshot("frontend-zh-system-locale");
}

}
