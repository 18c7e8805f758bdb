/*
 * Runs JavaScript in the page through AppSession and waits for what it should bring about. The
 * polling is done in one place, page_snapshot_when; the waits for the shell, a menu or a reload
 * reach it through page_waits_for and differ in the condition they hand over. Conditions and
 * snapshots are pasted into the script as source, so they must be valid JS expressions.
 */
#include "tests/support/shell_page.hpp"

#include <chrono>
#include <thread>

namespace ombrix::e2e {

Seen page_snapshot_when(AppSession& app, std::string const& snapshot, std::string const& condition, int seconds)
{
    Seen result;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // The page polls itself for up to 10 seconds a round, with no await between a snapshot
            // and its check. The outer deadline is tested between rounds only: with 60 seconds, a
            // round begun at 59 may end near 69.
            auto const round = app.run_async("const deadline = Date.now() + 10000;\n"
                                             "let seen = null;\n"
                                             "while (Date.now() < deadline) {\n"
                                             "  seen = (" + snapshot + ");\n"
                                             "  if (" + condition + ") return { held: true, seen };\n"
                                             "  await new Promise((r) => setTimeout(r, 100));\n"
                                             "}\n"
                                             "return { held: false, seen };");
            // Stored before the check, so a round that does not hold still leaves its snapshot;
            // one that throws keeps the previous value.
            result.value = round.value("seen", nlohmann::json());
            if (round.value("held", false)) {
                result.held = true;
                return result;
            }
        } catch (std::exception const&) {
            // The page may be between documents (a reload); try again.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return result;
}

bool page_waits_for(AppSession& app, std::string const& condition, int seconds)
{
    // The snapshot is a constant null, so the condition must read the page itself and not `seen`.
    return page_snapshot_when(app, "null", condition, seconds).held;
}

std::string seen_has(nlohmann::json const& expected)
{
    // Extra members are allowed at the top level only. Wanting {a: {b: 1}} accepts {a: {b: 1}, c:
    // 2} but not {a: {b: 1, d: 2}}, as nested objects need equal key counts.
    return "(() => {\n"
           "  const same = (a, b) => a === b || (a !== null && b !== null && typeof a === 'object' && typeof b === 'object'\n"
           "    && Array.isArray(a) === Array.isArray(b) && Object.keys(a).length === Object.keys(b).length\n"
           "    && Object.keys(a).every((k) => same(a[k], b[k])));\n"
           "  const want = " + expected.dump() + ";\n"
           "  return seen !== null && typeof seen === 'object' && Object.keys(want).every((k) => same(seen[k], want[k]));\n"
           "})()";
}

bool shell_settles(AppSession& app)
{
    return page_waits_for(app, shell_at_rest);
}

bool page_frames_steady(AppSession& app)
{
    if (!shell_settles(app))
        return false;
    // A long gap restarts the second: one ending 600 ms in means true at about 1600 ms at the
    // earliest.
    return app.run_async(R"JS(
        return await new Promise((resolve) => {
            const start = performance.now();
            let last = start, steadySince = start;
            const tick = (now) => {
                if (now - last > 50) steadySince = now;
                last = now;
                if (now - steadySince >= 1000) resolve(true);
                else if (now - start > 20000) resolve(false);
                else requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
        });
    )JS").get<bool>();
}

void press(AppSession& app, std::string const& selector)
{
    app.execute("document.querySelector(arguments[0])"
                ".dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));"
                " return null;",
        nlohmann::json::array({ selector }));
}

bool choose_menu_entry(AppSession& app, std::string const& trigger_selector, std::string const& entry)
{
    press(app, trigger_selector);
    // find() gives undefined while the item is absent, so one expression serves as condition and
    // as lookup.
    std::string const item = "[...document.querySelectorAll('[role=\"menuitem\"]')].find((e) => e.textContent === "
        + nlohmann::json(entry).dump() + ")";
    if (!page_waits_for(app, item))
        return false;
    app.execute("const item = " + item + ";"
                " item.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));"
                " item.click(); return null;");
    // The menu fades out before it leaves the page.
    return page_waits_for(app, "!document.querySelector('[role=\"menu\"]')");
}

bool reload_after(AppSession& app, std::string const& script, nlohmann::json args)
{
    // The mark lives on the old window and goes with it. Without it, the old document's own
    // 'complete' could pass for the new one's.
    app.execute(script + "\nwindow.__ombrixOldDocument = true; location.reload(); return null;", std::move(args));
    return page_waits_for(app, "window.__ombrixOldDocument === undefined && document.readyState === 'complete'");
}

}
