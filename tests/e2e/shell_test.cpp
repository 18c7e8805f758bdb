// The page's shell in the real window: appearance, language, sidebar and help dialog.

#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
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
using ombrix::e2e::choose_menu_entry;
using ombrix::e2e::shell_settles;
using nlohmann::json;

// Draws each character of the given elements' texts in their own font and compares it with
// a character that no font has (drawn as the missing-glyph box) and with the others: text
// without a font for its script draws every character as that same box.
std::string glyphs_of(std::string const& selector)
{
    // json(selector).dump() turns the selector into a quoted JS string, so [data-slot="x"] arrives
    // as "[data-slot=\"x\"]" and its inner quotes cannot end the literal. Only Han characters are
    // examined. The result's checked lists each of them once, in the order first met, and boxed
    // lists the ones that failed. A selector that matches nothing leaves both empty, so a caller
    // has to ask something of checked as well as an empty boxed.
    return "((selector) => {" + std::string(R"JS(
    const elements = [...document.querySelectorAll(selector)];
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
})JS") + ")(" + json(selector).dump() + ")";
}

// The contrast ratio of each text of the crash page against the background it stands on.
constexpr char const* crash_contrast = R"JS((() => {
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
    if (!page) return null;
    const texts = [...page.querySelectorAll("h1, p, button")];
    const ratios = {};
    for (const element of texts) {
        const fore = luminance(rgba(getComputedStyle(element).color));
        const back = luminance(backgroundOf(element));
        ratios[element.textContent.trim()] = (Math.max(fore, back) + 0.05) / (Math.min(fore, back) + 0.05);
    }
    return ratios;
})())JS";

// The shell's look, as a JS expression for a snapshot.
constexpr char const* shell_state = R"JS((() => {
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
            // Without their labels on screen the entries still have names.
            names: [...document.querySelectorAll('[data-slot="sidebar-entry"]')].map((e) => e.getAttribute("aria-label")),
            brand: ((box) => box && [box.width, box.height])(aside.querySelector("img")?.getBoundingClientRect()),
            help: [...document.querySelectorAll("header button")].map((b) => b.textContent).filter(Boolean),
            headerHeights: [...document.querySelectorAll("header button")].map((b) => b.getBoundingClientRect().height),
            storedTheme: localStorage.getItem("theme"),
        };
})())JS";

// The shell's state once it is at rest (colours change with a transition, the sidebar slides)
// and shows what expected names.
ombrix::e2e::Seen settled_state(AppSession& app, json const& expected)
{
    // The condition joins two parts with &&: the page is at rest, and the snapshot, called seen in
    // the condition, holds the expected fields. Fields left out of expected are not waited for, so
    // a caller names the ones its next step relies on.
    return ombrix::e2e::page_snapshot_when(app, shell_state,
        std::string(ombrix::e2e::shell_at_rest) + " && " + ombrix::e2e::seen_has(expected));
}

// The open dialog's texts once its entrance animation has ended.
constexpr char const* dialog_state = R"JS((() => {
    const dialog = document.querySelector('[role="dialog"]');
    return dialog && {
        title: dialog.querySelector('[data-slot="dialog-title"]')?.textContent,
        exportLabel: [...dialog.querySelectorAll("button")].map((b) => b.textContent).find((t) => t.includes("Logs")) ?? null,
        width: dialog.getBoundingClientRect().width,
        still: document.getAnimations().every((a) => a.playState !== "running"),
    };
})())JS";

// Matches a button by its whole text, so the label must be in the language the page shows at that
// moment. With no match, find gives undefined and the click throws in the page; callers therefore
// wait for shell_settles first.
void click_header_button(AppSession& app, std::string const& label)
{
    // The label travels as a script argument, not as part of the script text, so Chinese
    // characters or quotes in it need no escaping.
    app.execute("[...document.querySelectorAll('header button')].find((b) => b.textContent === arguments[0]).click(); return null;",
        json::array({ label }));
}

// One session walks through light English, dark English, dark Chinese and light Chinese. Each step
// starts from the state the step before left, so their order cannot be changed freely.
TEST(Shell, LightAndDarkInEnglishAndChinese)
{
    auto app = AppSession::start();
    auto const light = settled_state(*app,
        { { "sidebarState", "expanded" }, { "stored", "1" },
            { "labels", json::parse(R"(["Home","Tasks","Favorite","Models","Version Manager"])") },
            { "background", "rgb(255, 255, 255)" }, { "headerHeights", json::parse("[32, 32, 32, 32]") } });
    // This has to stop the test on failure, because the next line reads sidebarWidth as a number
    // from the same snapshot.
    ASSERT_TRUE(light) << light.value;
    // The width is a fractional layout measure, so one pixel of tolerance is given: 159 to 161
    // passes.
    EXPECT_NEAR(light.value["sidebarWidth"].get<double>(), 160.0, 1.0);
    app->screenshot("shell-light-en");

    ASSERT_TRUE(choose_menu_entry(*app, "[data-theme-choice]", "Dark"));
    // The choice is checked in four places: the root's class, its color-scheme style, the computed
    // colour of main, and the stored value that a later load can read.
    auto const dark = settled_state(*app,
        { { "theme", "dark" }, { "colorScheme", "dark" }, { "background", "rgb(6, 8, 6)" }, { "storedTheme", "dark" } });
    ASSERT_TRUE(dark) << dark.value;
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
    // The probe above ends with blur(), so the picture shows the theme control without the focus
    // the script gave it.
    app->screenshot("shell-dark-en");

    // The language control is found by exclusion: a header button with an sr-only child that is
    // not the theme control. Another such button placed earlier in the header would be picked
    // instead.
    ASSERT_TRUE(choose_menu_entry(*app, "header button:has(.sr-only):not([data-theme-choice])", "中文"));
    auto const chinese = settled_state(*app, { { "labels", json::parse(R"(["首页","任务","收藏","模型管理","版本管理"])") } });
    ASSERT_TRUE(chinese) << chinese.value;
    // Elements come in document order and repeated characters count once: 首页, 任务, 收藏, 模型管理 and
    // 版本管理 add up to 首页任务收藏模型管理版本, since 管理 was already seen, and the header adds 在线帮助 and 登录. A
    // changed label or a new Chinese button text changes this string too.
    auto const glyphs = ombrix::e2e::page_snapshot_when(*app, glyphs_of("[data-slot=\"sidebar-entry-label\"], header button"),
        ombrix::e2e::seen_has({ { "checked", "首页任务收藏模型管理版本在线帮助登录" }, { "boxed", "" } }));
    EXPECT_TRUE(glyphs) << "drawn as the missing-glyph box: " << glyphs.value;
    app->screenshot("shell-dark-zh");

    ASSERT_TRUE(choose_menu_entry(*app, "[data-theme-choice]", "Light"));
    auto const back = settled_state(*app, { { "theme", "light" } });
    EXPECT_TRUE(back) << back.value;
    app->screenshot("shell-light-zh");
}

TEST(Shell, SidebarCollapsesAndTheStateSurvivesAReload)
{
    auto app = AppSession::start();
    // The toggle must exist before the click below, as querySelector would otherwise give null and
    // the script would throw.
    ASSERT_TRUE(shell_settles(*app));
    app->execute("document.querySelector('[data-slot=\"sidebar-toggle\"]').click();");
    // Without their labels on screen the entries still have names, and the brand image stays square.
    auto const collapsed = settled_state(*app,
        { { "sidebarState", "collapsed" }, { "stored", "0" },
            { "names", json::parse(R"(["Home","Tasks","Favorite","Models","Version Manager"])") }, { "brand", { 32, 32 } } });
    ASSERT_TRUE(collapsed) << collapsed.value;
    EXPECT_NEAR(collapsed.value["sidebarWidth"].get<double>(), 68.0, 1.0);
    app->screenshot("shell-sidebar-collapsed");

    // Only theme and language are written here. The sidebar_open value stays as the click left it,
    // so a collapsed sidebar after the reload comes from that stored "0".
    ASSERT_TRUE(ombrix::e2e::reload_after(*app, "localStorage.setItem('theme', 'dark'); localStorage.setItem('ombrix_language', 'zh');"));
    auto const reloaded = settled_state(*app, { { "sidebarState", "collapsed" } });
    EXPECT_TRUE(reloaded) << reloaded.value;
    app->screenshot("shell-sidebar-collapsed-dark-zh");

    // The toggle is found by its slot, not its text, so the same click works now that the page is
    // in Chinese.
    app->execute("document.querySelector('[data-slot=\"sidebar-toggle\"]').click();");
    auto const open = settled_state(*app, { { "sidebarState", "expanded" }, { "stored", "1" } });
    EXPECT_TRUE(open) << open.value;
    app->screenshot("shell-sidebar-open");

    // A path of no entry: the header's back button, named for screen readers.
    app->execute("location.hash = '#/favorite';");
    // The name is expected in Chinese because the reload above switched the language. Until the
    // button exists, ?. makes the comparison false and the wait goes on.
    EXPECT_TRUE(ombrix::e2e::page_waits_for(*app, "document.querySelector('[data-slot=\"back-button\"]')?.getAttribute('aria-label') === '返回'"));
}

TEST(Shell, HelpDialogOpensWithItsTexts)
{
    auto app = AppSession::start();
    ASSERT_TRUE(shell_settles(*app));
    click_header_button(*app, "Online Help");
    // The width counts only once still is true, since an entrance animation that scales the dialog
    // would change the measured box. Its test stands last, so it is read only after the named
    // fields match.
    auto const dialog = ombrix::e2e::page_snapshot_when(*app, dialog_state,
        ombrix::e2e::seen_has({ { "title", "Online Help & Contact" }, { "exportLabel", "Export Logs" }, { "still", true } })
            + " && seen.width <= 512");
    ASSERT_TRUE(dialog) << dialog.value;
    app->screenshot("shell-help-dialog");

    ASSERT_TRUE(ombrix::e2e::reload_after(*app, "localStorage.setItem('theme', 'dark'); localStorage.setItem('ombrix_language', 'zh');"));
    ASSERT_TRUE(shell_settles(*app));
    click_header_button(*app, "在线帮助");
    auto const chinese = ombrix::e2e::page_snapshot_when(*app, dialog_state, ombrix::e2e::seen_has({ { "title", "在线帮助与反馈" }, { "still", true } }));
    ASSERT_TRUE(chinese) << chinese.value;
    // The selector takes nested elements, so one character may be drawn several times, in several
    // fonts. That is no twin, because glyphs are compared only between different characters.
    auto const glyphs = ombrix::e2e::page_snapshot_when(*app, glyphs_of("[role=\"dialog\"] *"), "seen.checked !== '' && seen.boxed === ''");
    EXPECT_TRUE(glyphs) << "drawn as the missing-glyph box: " << glyphs.value;
    app->screenshot("shell-help-dialog-dark-zh");
}

TEST(Shell, CrashPageReadsInBothThemes)
{
    auto app = AppSession::start();
    ASSERT_TRUE(shell_settles(*app));
    // Both themes run in one session, so the second pass starts on the first pass's crash page.
    // Waiting for the theme's own class keeps the old page's ratios out.
    for (auto const* theme : { "light", "dark" }) {
        SCOPED_TRACE(theme);
        // replaceState changes the address without a hashchange event, so the page meets the
        // unknown route only when it loads again, with the theme already stored.
        ASSERT_TRUE(ombrix::e2e::reload_after(*app, fmt::format("localStorage.setItem('theme', '{}'); history.replaceState(null, '', '#/nowhere');", theme)));
        // The theme is applied after the first render and colours change with a transition:
        // the ratios are taken once the theme is in place and no transition runs.
        auto const ratios = ombrix::e2e::page_snapshot_when(*app, crash_contrast,
            "seen !== null && document.documentElement.classList.contains('" + std::string(theme) + "')"
            " && document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running')"
            " && Object.keys(seen).length === 5 && Object.values(seen).every((ratio) => ratio >= 4.5)");
        // On failure this prints each text with its ratio. Black on white gives (1 + 0.05) / (0 +
        // 0.05) = 21, and 4.5 is the least allowed. Ratios are keyed by trimmed text, so the five
        // entries need five different texts.
        ASSERT_TRUE(ratios) << ratios.value;
        // No language is set in this test, yet the heading or buttons must hold at least one Han
        // character, or checked stays empty and the wait fails.
        auto const glyphs = ombrix::e2e::page_snapshot_when(*app,
            glyphs_of("[data-slot=\"crash-page\"] h1, [data-slot=\"crash-page\"] button"), "seen.checked !== '' && seen.boxed === ''");
        EXPECT_TRUE(glyphs) << "drawn as the missing-glyph box: " << glyphs.value;
        app->screenshot(fmt::format("crash-page-{}", theme));
    }
}

TEST(Shell, ExportingTheLogsWritesTheArchiveAndRevealsIt)
{
    namespace fs = std::filesystem;
    ombrix::tests::TempDir const temp { "ombrix-export" };
    fs::path const& home = temp.path();
    // The folder must exist before the program gets it as TMPDIR, and the directory walk at the
    // end throws if it is missing.
    fs::create_directories(home / "tmp");
    fs::create_directories(home / "bin");
    // No file manager answers on the test's bus, so the reveal falls back to opening the folder.
    {
        std::ofstream script(home / "bin" / "xdg-open");
        // Each argument goes on a line of its own, so opening /x/tmp appends the line /x/tmp. The
        // enclosing block closes the stream, which writes the script out before anything runs it.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home / "xdg-open.log").string() << "'\n";
    }
    // A file made by ofstream has no execute permission, and without it the PATH search would pass
    // over this script.
    fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);

    // The test's bin folder stands first in PATH, so its xdg-open is found before an installed
    // one. The private TMPDIR keeps archives of other runs out of the count below.
    auto app = AppSession::start({ .env = { { "TMPDIR", (home / "tmp").string() },
                                       { "PATH", (home / "bin").string() + ":" + std::getenv("PATH") } },
        .home = home });
    ASSERT_TRUE(shell_settles(*app));
    click_header_button(*app, "Online Help");
    // The expression serves twice: as the wait's condition, undefined until the button is there,
    // and as the start of the click script.
    std::string const button = "[...document.querySelectorAll('[role=\"dialog\"] button')].find((b) => b.textContent === 'Export Logs')";
    ASSERT_TRUE(ombrix::e2e::page_waits_for(*app, button));
    app->execute(button + ".click(); return null;");

    // The archive is written before the folder is revealed.
    std::string revealed;
    // Waits at most 2400 times 25 ms, about a minute. The log is opened anew each turn because it
    // does not exist until the script first runs, and a failed open leaves revealed empty.
    for (int i = 0; i < 2400 && revealed.empty(); ++i) {
        std::ifstream log(home / "xdg-open.log");
        std::getline(log, revealed);
        if (revealed.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::vector<fs::path> archives;
    for (auto const& entry : fs::directory_iterator(home / "tmp")) {
        // Both tests are needed, as other files may land in the temporary folder:
        // ombrix-logs-1.zip counts, ombrix-logs-1.txt does not.
        if (entry.path().filename().string().starts_with("ombrix-logs-") && entry.path().extension() == ".zip")
            archives.push_back(entry.path());
    }
    app->stop();
    // One click must leave exactly one archive, and the size check below indexes the list. That
    // check runs after the stop, so the archive also has to outlive the program.
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_GT(fs::file_size(archives[0]), 0u);
    // The folder is expected, not the archive inside it. If the wait ran out, revealed is empty
    // and the comparison fails here.
    EXPECT_EQ(fs::path(revealed), home / "tmp");
}

}
