// The keyboard on every page, in each language: every control is reached with Tab, and once
// each is activated with Enter or Space (and Escape has shut what it opened) the focus is on
// an element of the page, never on the body or on nothing.

#include "src/storage/connection.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::Look;
using ombrix::e2e::page_waits_for;

constexpr char const* tab = "\uE004";
constexpr char const* enter = "\uE007";
constexpr char const* escape = "\uE00C";

// Marks the page's controls in the order Tab meets them (document order: no page sets a
// positive tabindex), as far as Tab may reach them: shown, enabled, outside anything inert, and
// of a group of radio buttons only the checked one. Returns how many there are.
constexpr char const* mark_controls = R"JS(
    const shown = (e) => {
        if (e.disabled || e.tabIndex < 0 || e.closest('[inert], [aria-hidden="true"]')) return false;
        const style = getComputedStyle(e);
        const box = e.getBoundingClientRect();
        return style.visibility !== 'hidden' && (box.width > 0 || box.height > 0);
    };
    const controls = [...document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')]
        .filter(shown)
        .filter((e) => !(e instanceof HTMLInputElement && e.type === 'radio' && e.name && !e.checked
            && document.querySelector(`input[type=radio][name="${e.name}"]:checked`)));
    for (const e of document.querySelectorAll('[data-sweep]')) delete e.dataset.sweep;
    controls.forEach((e, i) => (e.dataset.sweep = String(i)));
    return controls.length;
)JS";

// What holds the focus: a marked control's number, or what else it is.
constexpr char const* focus_holder = R"JS((() => {
    const e = document.activeElement;
    if (!e) return 'nothing';
    if (e === document.body || e === document.documentElement) return 'body';
    return e.dataset.sweep ?? `${e.tagName.toLowerCase()}[${e.dataset.slot ?? ''}]`;
})())JS";

// A control, for a message: its tag, slot and text.
constexpr char const* describe = R"JS((() => {
    const e = document.querySelector(`[data-sweep="${arguments[0]}"]`);
    return e ? `${e.tagName.toLowerCase()}[${e.dataset.slot ?? ''}] "${(e.getAttribute('aria-label') ?? e.textContent ?? '').trim().slice(0, 40)}"` : 'gone';
})())JS";

// Controls that open a window of the desktop's (a file chooser, the file manager, a browser):
// no key of the page's reaches it, so they are reached but not activated.
constexpr char const* opens_desktop_window =
    "[data-slot=select-inputs], [data-slot=select-output], [data-slot=reveal-path], [data-slot=open-folder], "
    "[data-slot=browser-login]";

struct Page {
    char const* route;
    char const* slot;
};

Page const pages[] = {
    { "/", "home" },
    { "/favorite/commands", "favorite-commands" },
    { "/tasks", "tasks" },
    { "/ffmpeg/version-manager", "version-manager" },
    { "/ffmpeg/model-manager", "model-manager" },
};

bool open_page(AppSession& app, Look look, Page const& page)
{
    if (!ombrix::e2e::show_in(app, look, page.route))
        return false;
    return ombrix::e2e::shell_settles(app)
        && page_waits_for(app, std::string("!!document.querySelector('[data-page=\"") + page.slot + "\"] h1')"
                               " && !document.querySelector('[data-page] [data-slot$=\"-loading\"]')", 30);
}

// One frame after the key, then a little more for what it started (an animation, a request).
void settle(AppSession& app)
{
    app.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  "await new Promise((r) => setTimeout(r, 120)); return null;");
}

void sweep(Look look)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-page=\"home\"]')"));
    // Rows to reach on the lists: a favourite, and a failed task whose error icon opens its text.
    app->run_async("return await window.__OMBRIX_IPC__.invoke('create_favorite_command', { input: arguments[0] });",
        json::array({ { { "title", "A favourite with a title long enough to be cut" }, { "description", "A note" },
            { "command", "ffmpeg -i /in/a-rather-long-input-name-that-is-cut.mp4 out.mkv" } } }));
    {
        auto connection = ombrix::storage::Connection::open(ombrix::storage::DatabaseTarget::file(
                                                                 app->home() / "data" / "ombrix" / "ombrix.db", ombrix::storage::OpenMode::ReadWrite))
                              .value();
        ASSERT_TRUE(connection->execute(
            "INSERT INTO task_history (id, task_type, status, input_path, output_path, created_at, finished_at,"
            " error_message, task_data) VALUES ('e2e-keys', 'ffmpeg', 'error', '/in.wav', '/out/a-long-output-name-for-the-cut.mp3',"
            " 1700000000000, 1700000001000, 'No such file or directory', '{}')"));
    }

    for (auto const& page : pages) {
        SCOPED_TRACE(page.route);
        ASSERT_TRUE(open_page(*app, look, page));

        // Reached: from the first control, Tab once less than there are controls meets each.
        int const count = app->execute(mark_controls).get<int>();
        ASSERT_GT(count, 0);
        app->execute("window.__sweepSeen = [];"
                     "document.addEventListener('keyup', () => window.__sweepSeen.push(" + std::string(focus_holder) + "), true);"
                     "document.querySelector('[data-sweep=\"0\"]').focus(); return null;");
        std::string keys;
        for (int i = 1; i < count; ++i)
            keys += tab;
        if (!keys.empty())
            app->press_keys(keys);
        auto const seen = app->execute("return window.__sweepSeen;");
        std::vector<bool> reached(count, false);
        reached[0] = true;
        for (auto const& holder : seen) {
            auto const text = holder.get<std::string>();
            EXPECT_NE(text, "body") << "Tab left the focus on the body: " << seen;
            EXPECT_NE(text, "nothing") << seen;
            if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && std::stoi(text) < count)
                reached[std::stoi(text)] = true;
        }
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(reached[i]) << "not reached with Tab: " << app->execute("return " + std::string(describe) + ";", json::array({ i }))
                                    << "; met: " << seen;

        // Activated, each in turn; the page is opened again when one took it elsewhere. The
        // sidebar's and the header's controls are the same on every page: activated on the first.
        for (int i = 0; i < count; ++i) {
            auto const here = app->execute(
                std::string("return location.hash.split('?')[0] === '#") + page.route + "' && !!document.querySelector('[data-sweep=\"" + std::to_string(i) + "\"]');");
            if (!here.get<bool>()) {
                ASSERT_TRUE(open_page(*app, look, page));
                app->execute(mark_controls);
            }
            auto const control = app->execute(
                R"JS(
                const e = document.querySelector(`[data-sweep="${arguments[0]}"]`);
                if (!e || e.disabled || e.matches(arguments[1])) return null;
                if (arguments[2] && e.closest('[data-slot="sidebar"], [data-slot="app-header"]')) return null;
                if (e.matches('textarea, select, input:not([type=checkbox]):not([type=radio])')) return null;
                e.focus();
                return { key: e.matches('input, [role=switch], [role=checkbox], [role=radio]') ? 'space' : 'enter',
                         name: )JS" + std::string(describe) + " };",
                json::array({ i, opens_desktop_window, &page != &pages[0] }));
            if (control.is_null())
                continue;
            SCOPED_TRACE(control["name"].get<std::string>());
            app->press_keys(control["key"] == "space" ? " " : enter);
            settle(*app);
            auto const opened = app->execute(std::string("return ") + focus_holder + ";").get<std::string>();
            app->press_keys(escape);
            // What shuts gives the focus back once its leaving animation has ended.
            app->run_async("for (let i = 0; i < 40 && document.querySelector('[role=dialog], [role=menu]'); i++)"
                           "  await new Promise((r) => setTimeout(r, 50));"
                           "return null;");
            settle(*app);
            auto const holder = app->execute(std::string("return ") + focus_holder + ";").get<std::string>();
            EXPECT_NE(holder, "body") << "after " << control["name"] << " (focus on " << opened << " before Escape)";
            EXPECT_NE(holder, "nothing") << "after " << control["name"];
        }
    }
}

TEST(Keyboard, EveryControlOfEveryPageIsReachedAndKeepsTheFocusInEnglish)
{
    sweep({ "en", "light" });
}

TEST(Keyboard, EveryControlOfEveryPageIsReachedAndKeepsTheFocusInChinese)
{
    sweep({ "zh", "dark" });
}

}
