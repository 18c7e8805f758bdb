#pragma once
// Waits on the page's shell shared by the window tests. Every wait is bounded.

#include "tests/support/webdriver.hpp"

#include <string>

namespace ombrix::e2e {

// A JS expression, true once the shell has rendered with its texts loaded and its entrance
// animation (the sidebar's fade and slide, its width) has come to rest, so that what is read or
// shot then is the end state.
inline constexpr char const* shell_at_rest = R"JS((() => {
    const label = document.querySelector('[data-slot="sidebar-entry-label"]');
    const aside = document.querySelector('[data-slot="sidebar"]');
    if (!document.querySelector('[data-slot="app-shell"]') || !aside || !label || label.textContent === "nav.home")
        return false;
    const width = aside.getAttribute("data-state") === "collapsed" ? 68 : 160;
    if (Math.abs(aside.getBoundingClientRect().width - width) > 0.5) return false;
    // The animation library writes opacity and transform inline while it runs.
    const moving = [aside, ...aside.querySelectorAll("*")].some((e) =>
        (e.style.opacity !== "" && e.style.opacity !== "1")
        || (e.style.transform !== "" && e.style.transform !== "none"));
    return !moving && document.getAnimations().every((a) => a.playState !== "running");
})())JS";

// Polls a page condition (a JS expression) for up to `seconds`; true once it holds. Survives a
// page that is between documents (a reload).
bool page_waits_for(AppSession& app, std::string const& condition, int seconds = 60);

// What a snapshot of the page gave at the moment the condition held. A page changes under a
// test (toasts leave, animations run on), so a test asserts on this value, taken in the same
// turn of the page as the check, never on a later read.
struct Seen {
    bool held = false;
    // The snapshot that matched; when the condition never held, the last one taken, to show.
    nlohmann::json value;
    explicit operator bool() const { return held; }
};

// Polls like page_waits_for: takes the snapshot (a JS expression, await allowed), binds it to
// `seen` and tests the condition (a JS expression that may read `seen`) on it.
Seen page_snapshot_when(AppSession& app, std::string const& snapshot, std::string const& condition, int seconds = 60);

// A condition for page_snapshot_when: each member of expected equals (deeply) the snapshot's
// member of that name.
std::string seen_has(nlohmann::json const& expected);

// Waits until the shell is at rest (see shell_at_rest).
bool shell_settles(AppSession& app);

// Waits until the shell is at rest and its frames then come steadily (no gap over 50 ms for a
// second), so that a measurement of frames starts after the page's own start-up work: the
// late renders and the first look-ups of its fonts.
bool page_frames_steady(AppSession& app);

// A mouse press (pointerdown) on the first element the CSS selector finds: menu triggers open
// on it, before any click.
void press(AppSession& app, std::string const& selector);

// Opens the menu behind trigger_selector and chooses the item whose text is entry. True once
// the item was there and the menu, fading out, has left the page.
bool choose_menu_entry(AppSession& app, std::string const& trigger_selector, std::string const& entry);

// Runs script (which may set storage or the address, and reads args as arguments[i]), reloads
// the page and waits until the new document has loaded, so that later checks never read the
// old one.
bool reload_after(AppSession& app, std::string const& script = "", nlohmann::json args = nlohmann::json::array());

}
