// The page's shell in the real window: appearance, language, sidebar and help dialog.

#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using ombrix::e2e::AppSession;
using ombrix::e2e::shell_settles;
using nlohmann::json;

// Draws each character of the given elements' texts in their own font and compares it with
// a character that no font has (drawn as the missing-glyph box) and with the others: text
// without a font for its script draws every character as that same box.
constexpr char const* glyph_check = R"JS(
    const elements = [...document.querySelectorAll(arguments[0])];
    const canvas = document.createElement("canvas");
    canvas.width = 48;
    canvas.height = 48;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const draw = (font, character) => {
        context.font = font;
        context.clearRect(0, 0, 48, 48);
        context.fillStyle = "#000";
        context.fillText(character, 4, 36);
        return context.getImageData(0, 0, 48, 48).data.join(",");
    };
    const boxed = [];
    const seen = new Map();
    for (const element of elements) {
        const style = getComputedStyle(element);
        const font = `${style.fontWeight} 32px ${style.fontFamily}`;
        const box = draw(font, "\u{10FFFD}");
        for (const character of new Set(element.textContent)) {
            if (!/\p{Script=Han}/u.test(character)) continue;
            const glyph = draw(font, character);
            const twin = [...seen].some(([other, drawn]) => other !== character && drawn === glyph);
            if (glyph === box || twin) boxed.push(character);
            seen.set(character, glyph);
        }
    }
    return { checked: [...seen.keys()].join(""), boxed: boxed.join("") };
)JS";

// The contrast ratio of each text of the crash page against the background it stands on.
constexpr char const* crash_contrast = R"JS(
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const rgba = (color) => {
        context.clearRect(0, 0, 1, 1);
        context.fillStyle = color;
        context.fillRect(0, 0, 1, 1);
        return [...context.getImageData(0, 0, 1, 1).data];
    };
    const luminance = ([r, g, b]) => {
        const linear = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    const backgroundOf = (element) => {
        for (let e = element; e; e = e.parentElement) {
            const color = rgba(getComputedStyle(e).backgroundColor);
            if (color[3] === 255) return color;
        }
        return [255, 255, 255, 255];
    };
    const page = document.querySelector('[data-slot="crash-page"]');
    const texts = [...page.querySelectorAll("h1, p, button")];
    const ratios = {};
    for (const element of texts) {
        const fore = luminance(rgba(getComputedStyle(element).color));
        const back = luminance(backgroundOf(element));
        ratios[element.textContent.trim()] = (Math.max(fore, back) + 0.05) / (Math.min(fore, back) + 0.05);
    }
    return ratios;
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
            headerHeights: [...document.querySelectorAll("header button")].map((b) => b.getBoundingClientRect().height),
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
        item.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
        item.click();
        // The menu fades out before it leaves the page.
        for (let i = 0; i < 200 && document.querySelector('[role="menu"]'); i++)
            await new Promise((r) => setTimeout(r, 25));
        await new Promise((r) => setTimeout(r, 100));
    )JS",
        json::array({ trigger_selector, entry }));
}

TEST(Shell, LightAndDarkInEnglishAndChinese)
{
    auto app = AppSession::start();
    ASSERT_TRUE(shell_settles(*app));

    auto light = shell_state(*app);
    EXPECT_EQ(light["sidebarState"], "expanded");
    EXPECT_NEAR(light["sidebarWidth"].get<double>(), 160.0, 1.0);
    EXPECT_EQ(light["stored"], "1");
    EXPECT_EQ(light["labels"], json::parse(R"(["Home","Tasks","Favorite","Models","Version Manager"])"));
    EXPECT_EQ(light["background"], "rgb(255, 255, 255)");
    EXPECT_EQ(light["headerHeights"], json::parse("[32, 32, 32, 32]"));
    app->screenshot("shell-light-en");

    choose_menu_entry(*app, "[data-theme-choice]", "Dark");
    auto dark = shell_state(*app);
    EXPECT_EQ(dark["theme"], "dark");
    EXPECT_EQ(dark["colorScheme"], "dark");
    EXPECT_EQ(dark["background"], "rgb(6, 8, 6)");
    EXPECT_EQ(app->execute("return localStorage.getItem('theme');"), "dark");
    // After a choice with the pointer no control keeps a focus ring, and the browser's own
    // ring never shows on the theme control.
    EXPECT_EQ(app->execute(R"JS(
        const ringed = document.querySelector(":focus-visible")?.outerHTML.slice(0, 80) ?? null;
        const trigger = document.querySelector("[data-theme-choice]");
        trigger.focus();
        const state = [ringed, document.activeElement === trigger, getComputedStyle(trigger).outlineStyle];
        trigger.blur();
        return state;
    )JS"),
        json::parse(R"([null, true, "none"])"));
    app->screenshot("shell-dark-en");

    choose_menu_entry(*app, "header button:has(.sr-only)", "中文");
    app->run_async("for (let i = 0; i < 200 && !document.body.textContent.includes('首页'); i++) await new Promise((r) => setTimeout(r, 25));");
    auto chinese = shell_state(*app);
    EXPECT_EQ(chinese["labels"], json::parse(R"(["首页","任务","收藏","模型管理","版本管理"])"));
    auto const glyphs = app->execute(glyph_check, json::array({ "[data-slot=\"sidebar-entry-label\"], header button" }));
    EXPECT_EQ(glyphs["checked"], "首页任务收藏模型管理版本在线帮助登录");
    EXPECT_EQ(glyphs["boxed"], "") << "drawn as the missing-glyph box";
    app->screenshot("shell-dark-zh");

    choose_menu_entry(*app, "[data-theme-choice]", "Light");
    EXPECT_EQ(shell_state(*app)["theme"], "light");
    app->screenshot("shell-light-zh");
}

TEST(Shell, SidebarCollapsesAndTheStateSurvivesAReload)
{
    auto app = AppSession::start();
    ASSERT_TRUE(shell_settles(*app));
    app->execute("document.querySelector('[data-slot=\"sidebar-toggle\"]').click();");
    ASSERT_TRUE(shell_settles(*app));
    auto collapsed = shell_state(*app);
    EXPECT_EQ(collapsed["sidebarState"], "collapsed");
    EXPECT_NEAR(collapsed["sidebarWidth"].get<double>(), 68.0, 1.0);
    EXPECT_EQ(collapsed["stored"], "0");
    // Without their labels on screen the entries still have names, and the brand image stays square.
    EXPECT_EQ(app->execute(R"JS(
        const image = document.querySelector('[data-slot="sidebar"] img').getBoundingClientRect();
        return {
            names: [...document.querySelectorAll('[data-slot="sidebar-entry"]')].map((e) => e.getAttribute("aria-label")),
            image: [image.width, image.height],
        };
    )JS"),
        json::parse(R"({"names":["Home","Tasks","Favorite","Models","Version Manager"],"image":[32,32]})"));
    app->screenshot("shell-sidebar-collapsed");

    ASSERT_TRUE(ombrix::e2e::reload_after(*app, "localStorage.setItem('theme', 'dark'); localStorage.setItem('ombrix_language', 'zh');"));
    ASSERT_TRUE(shell_settles(*app));
    EXPECT_EQ(shell_state(*app)["sidebarState"], "collapsed");
    app->screenshot("shell-sidebar-collapsed-dark-zh");

    app->execute("document.querySelector('[data-slot=\"sidebar-toggle\"]').click();");
    ASSERT_TRUE(shell_settles(*app));
    auto open = shell_state(*app);
    EXPECT_EQ(open["sidebarState"], "expanded");
    EXPECT_EQ(open["stored"], "1");
    app->screenshot("shell-sidebar-open");

    // A path of no entry: the header's back button, named for screen readers.
    app->execute("location.hash = '#/favorite';");
    ASSERT_TRUE(ombrix::e2e::page_waits_for(*app, "document.querySelector('[data-slot=\"back-button\"]')"));
    EXPECT_EQ(app->execute("return document.querySelector('[data-slot=\"back-button\"]').getAttribute('aria-label');"), "返回");
}

TEST(Shell, HelpDialogOpensWithItsTexts)
{
    auto app = AppSession::start();
    ASSERT_TRUE(shell_settles(*app));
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

    ASSERT_TRUE(ombrix::e2e::reload_after(*app, "localStorage.setItem('theme', 'dark'); localStorage.setItem('ombrix_language', 'zh');"));
    ASSERT_TRUE(shell_settles(*app));
    auto chinese = app->run_async(R"JS(
        [...document.querySelectorAll("header button")].find((b) => b.textContent === "在线帮助").click();
        let dialog;
        for (let i = 0; i < 200 && !dialog; i++) {
            dialog = document.querySelector('[role="dialog"]');
            if (!dialog) await new Promise((r) => setTimeout(r, 25));
        }
        await new Promise((r) => setTimeout(r, 400));
        return dialog.querySelector('[data-slot="dialog-title"]').textContent;
    )JS");
    EXPECT_EQ(chinese, "在线帮助与反馈");
    EXPECT_EQ(app->execute(glyph_check, json::array({ "[role=\"dialog\"] *" }))["boxed"], "");
    app->screenshot("shell-help-dialog-dark-zh");
}

TEST(Shell, CrashPageReadsInBothThemes)
{
    auto app = AppSession::start();
    ASSERT_TRUE(shell_settles(*app));
    for (auto const* theme : { "light", "dark" }) {
        SCOPED_TRACE(theme);
        ASSERT_TRUE(ombrix::e2e::reload_after(*app, fmt::format("localStorage.setItem('theme', '{}'); history.replaceState(null, '', '#/nowhere');", theme)));
        ASSERT_TRUE(ombrix::e2e::page_waits_for(*app, "document.documentElement.classList.contains('" + std::string(theme)
                + "') && document.querySelector('[data-slot=\"crash-page\"]')"));
        // The theme is applied after the first render and colours change with a transition.
        ASSERT_TRUE(ombrix::e2e::page_waits_for(*app, "document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running')"));
        auto const ratios = app->execute(crash_contrast);
        ASSERT_EQ(ratios.size(), 5u) << ratios.dump();
        for (auto const& [text, ratio] : ratios.items())
            EXPECT_GE(ratio.get<double>(), 4.5) << text;
        EXPECT_EQ(app->execute(glyph_check, json::array({ "[data-slot=\"crash-page\"] h1, [data-slot=\"crash-page\"] button" }))["boxed"], "");
        app->screenshot(fmt::format("crash-page-{}", theme));
    }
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
    ASSERT_TRUE(shell_settles(*app));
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
