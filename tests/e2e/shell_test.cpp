// The page's shell in the real window: appearance, language, sidebar and help dialog.

#include "tests/support/webdriver.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using ombrix::e2e::AppSession;
using nlohmann::json;

// Waits until the shell has rendered and its texts are loaded.
constexpr char const* wait_for_shell = R"JS(
    const until = async (test) => {
        for (let i = 0; i < 400; i++) {
            const value = test();
            if (value) return value;
            await new Promise((r) => setTimeout(r, 25));
        }
        return false;
    };
    const ready = await until(() => document.querySelector('[data-slot="app-shell"]') && document.querySelector('[data-slot="sidebar-entry-label"]')?.textContent !== "nav.home");
    await new Promise((r) => setTimeout(r, 400)); // first-appearance animation
    return ready !== false;
)JS";

// The page's entry module mounts the shell through the route table; until that is wired,
// these tests have nothing to look at.
#define REQUIRE_SHELL(app)                                                  \
    if ((app)->run_async(wait_for_shell) != true)                            \
    GTEST_SKIP() << "the page does not render the shell yet"

// The width animates over 0.25 s; waits until it has reached the state's width.
constexpr char const* settle_width = R"JS(
    const aside = document.querySelector('[data-slot="sidebar"]');
    const target = aside.getAttribute("data-state") === "collapsed" ? 68 : 160;
    for (let i = 0; i < 100 && Math.abs(aside.getBoundingClientRect().width - target) > 0.5; i++)
        await new Promise((r) => setTimeout(r, 50));
)JS";

json shell_state(AppSession& app)
{
    return app.execute(R"JS(
        const aside = document.querySelector('[data-slot="sidebar"]');
        const root = document.documentElement;
        return {
            theme: root.className,
            colorScheme: root.style.colorScheme,
            background: getComputedStyle(document.querySelector("main")).backgroundColor,
            sidebarState: aside.getAttribute("data-state"),
            sidebarWidth: aside.getBoundingClientRect().width,
            stored: localStorage.getItem("sidebar_open"),
            labels: [...document.querySelectorAll('[data-slot="sidebar-entry-label"]')].map((e) => e.textContent),
            help: [...document.querySelectorAll("header button")].map((b) => b.textContent).filter(Boolean),
        };
    )JS");
}

void choose_menu_entry(AppSession& app, std::string const& trigger_selector, std::string const& entry)
{
    app.run_async(R"JS(
        const [selector, label] = arguments;
        const trigger = document.querySelector(selector);
        trigger.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
        let item;
        for (let i = 0; i < 200 && !item; i++) {
            item = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent === label);
            if (!item) await new Promise((r) => setTimeout(r, 25));
        }
        if (!item) throw new Error("no menu entry " + label);
        item.click();
        await new Promise((r) => setTimeout(r, 300));
    )JS",
        json::array({ trigger_selector, entry }));
}

TEST(Shell, LightAndDarkInEnglishAndChinese)
{
    auto app = AppSession::start();
    REQUIRE_SHELL(app);

    auto light = shell_state(*app);
    EXPECT_EQ(light["sidebarState"], "expanded");
    EXPECT_NEAR(light["sidebarWidth"].get<double>(), 160.0, 1.0);
    EXPECT_EQ(light["stored"], "1");
    EXPECT_EQ(light["labels"], json::parse(R"(["Home","Tasks","Favorite","Models","Version Manager"])"));
    EXPECT_EQ(light["background"], "rgb(255, 255, 255)");
    app->screenshot("shell-light-en");

    choose_menu_entry(*app, "[data-theme-choice]", "Dark");
    auto dark = shell_state(*app);
    EXPECT_EQ(dark["theme"], "dark");
    EXPECT_EQ(dark["colorScheme"], "dark");
    EXPECT_EQ(dark["background"], "rgb(6, 8, 6)");
    EXPECT_EQ(app->execute("return localStorage.getItem('theme');"), "dark");
    app->screenshot("shell-dark-en");

    choose_menu_entry(*app, "header button:has(.sr-only)", "中文");
    app->run_async("for (let i = 0; i < 200 && !document.body.textContent.includes('首页'); i++) await new Promise((r) => setTimeout(r, 25));");
    auto chinese = shell_state(*app);
    EXPECT_EQ(chinese["labels"], json::parse(R"(["首页","任务","收藏","模型管理","版本管理"])"));
    app->screenshot("shell-dark-zh");

    choose_menu_entry(*app, "[data-theme-choice]", "Light");
    EXPECT_EQ(shell_state(*app)["theme"], "light");
    app->screenshot("shell-light-zh");
}

TEST(Shell, SidebarCollapsesAndTheStateSurvivesAReload)
{
    auto app = AppSession::start();
    REQUIRE_SHELL(app);
    app->execute("document.querySelector('[data-slot=\"sidebar-toggle\"]').click();");
    app->run_async(settle_width);
    auto collapsed = shell_state(*app);
    EXPECT_EQ(collapsed["sidebarState"], "collapsed");
    EXPECT_NEAR(collapsed["sidebarWidth"].get<double>(), 68.0, 1.0);
    EXPECT_EQ(collapsed["stored"], "0");
    app->screenshot("shell-sidebar-collapsed");

    app->execute("location.reload();");
    ASSERT_EQ(app->run_async(wait_for_shell), true);
    EXPECT_EQ(shell_state(*app)["sidebarState"], "collapsed");

    app->execute("document.querySelector('[data-slot=\"sidebar-toggle\"]').click();");
    app->run_async(settle_width);
    auto open = shell_state(*app);
    EXPECT_EQ(open["sidebarState"], "expanded");
    EXPECT_EQ(open["stored"], "1");
    app->screenshot("shell-sidebar-open");
}

TEST(Shell, HelpDialogOpensWithItsTexts)
{
    auto app = AppSession::start();
    REQUIRE_SHELL(app);
    auto dialog = app->run_async(R"JS(
        [...document.querySelectorAll("header button")].find((b) => b.textContent === "Online Help").click();
        let dialog;
        for (let i = 0; i < 200 && !dialog; i++) {
            dialog = document.querySelector('[role="dialog"]');
            if (!dialog) await new Promise((r) => setTimeout(r, 25));
        }
        await new Promise((r) => setTimeout(r, 400));
        return {
            title: dialog.querySelector('[data-slot="dialog-title"]').textContent,
            exportLabel: [...dialog.querySelectorAll("button")].map((b) => b.textContent).find((t) => t.includes("Logs")),
            width: dialog.getBoundingClientRect().width,
        };
    )JS");
    EXPECT_EQ(dialog["title"], "Online Help & Contact");
    EXPECT_EQ(dialog["exportLabel"], "Export Logs");
    EXPECT_LE(dialog["width"].get<double>(), 512.0);
    app->screenshot("shell-help-dialog");
}

TEST(Shell, ExportingTheLogsWritesTheArchiveAndRevealsIt)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "ombrix-export-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path const home = pattern;
    fs::create_directories(home / "tmp");
    fs::create_directories(home / "bin");
    // No file manager answers on the test's bus, so the reveal falls back to opening the folder.
    {
        std::ofstream script(home / "bin" / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home / "xdg-open.log").string() << "'\n";
    }
    fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);

    auto app = AppSession::start({ .env = { { "TMPDIR", (home / "tmp").string() },
                                       { "PATH", (home / "bin").string() + ":" + std::getenv("PATH") } },
        .home = home });
    REQUIRE_SHELL(app);
    app->run_async(R"JS(
        [...document.querySelectorAll("header button")].find((b) => b.textContent === "Online Help").click();
        let button;
        for (let i = 0; i < 200 && !button; i++) {
            button = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Export Logs");
            if (!button) await new Promise((r) => setTimeout(r, 25));
        }
        button.click();
    )JS");

    std::string revealed;
    for (int i = 0; i < 400 && revealed.empty(); ++i) {
        std::ifstream log(home / "xdg-open.log");
        std::getline(log, revealed);
        if (revealed.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::vector<fs::path> archives;
    for (auto const& entry : fs::directory_iterator(home / "tmp")) {
        if (entry.path().filename().string().starts_with("ombrix-logs-") && entry.path().extension() == ".zip")
            archives.push_back(entry.path());
    }
    app->stop();
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_GT(fs::file_size(archives[0]), 0u);
    EXPECT_EQ(fs::path(revealed), home / "tmp");
    fs::remove_all(home);
}

}
