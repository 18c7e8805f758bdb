#pragma once
// Waits on the page's shell shared by the window tests. Every wait is bounded.

#include "tests/support/webdriver.hpp"

#include <string>

namespace ombrix::e2e {

// True once the shell has rendered with its texts loaded and its entrance animation (the
// sidebar's fade and slide, its width) has come to rest, so a screenshot shows the end state.
inline constexpr char const* shell_settled_js = R"JS(
    const until = async (test) => {
        for (let i = 0; i < 400; i++) {
            if (test()) return true;
            await new Promise((r) => setTimeout(r, 25));
        }
        return false;
    };
    const loaded = await until(() => document.querySelector('[data-slot="app-shell"]')
        && document.querySelector('[data-slot="sidebar-entry-label"]')
        && document.querySelector('[data-slot="sidebar-entry-label"]').textContent !== "nav.home");
    if (!loaded) return false;
    const atRest = () => {
        const aside = document.querySelector('[data-slot="sidebar"]');
        const width = aside.getAttribute("data-state") === "collapsed" ? 68 : 160;
        if (Math.abs(aside.getBoundingClientRect().width - width) > 0.5) return false;
        // The animation library writes opacity and transform inline while it runs.
        const moving = [aside, ...aside.querySelectorAll("*")].some((e) =>
            (e.style.opacity !== "" && e.style.opacity !== "1")
            || (e.style.transform !== "" && e.style.transform !== "none"));
        return !moving && document.getAnimations().every((a) => a.playState !== "running");
    };
    return await until(atRest);
)JS";

inline bool shell_settles(AppSession& app)
{
    return app.run_async(shell_settled_js) == true;
}

// Polls a page condition (a JS expression) for up to `seconds`; true once it holds. Survives a
// page that is between documents (a reload).
bool page_waits_for(AppSession& app, std::string const& condition, int seconds = 60);

// Runs script (which may set storage or the address), reloads the page and waits until the new
// document has loaded, so that later checks never read the old one.
bool reload_after(AppSession& app, std::string const& script = "");

}
