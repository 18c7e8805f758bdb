// The page's content security policy in the real window: injected script does not run, the
// shell does, in both languages, with the analytics service's hosts admitted only when a
// measurement id is set.

#include "tests/support/shell_page.hpp"
#include "tests/support/webdriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using nlohmann::json;

// Runs as the body of an async function, hence the bare await and return. The violation listener
// is added before the first attempt, so no report is lost. Each injected snippet pushes its name
// to window.__ran if it executes, which makes an empty array the proof that none did. A script's
// settle promise is made before the element is appended, so its load or error event cannot slip
// by, and the 5000 ms timeout keeps the probe from hanging. window.__violations stays on the page
// for the test to read afterwards.
constexpr char const* probe = R"JS(
    // Reports arrive on their own time; the test waits for them below.
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => window.__violations.push(event.violatedDirective.split(" ")[0] + " " + event.blockedURI));
    const settle = (element) => new Promise((resolve) => {
        element.addEventListener("load", () => resolve("load"), { once: true });
        element.addEventListener("error", () => resolve("error"), { once: true });
        setTimeout(() => resolve("timeout"), 5000);
    });
    window.__ran = [];
    const inline = document.createElement("script");
    inline.textContent = "window.__ran.push('inline')";
    document.body.appendChild(inline);
    const attribute = document.createElement("div");
    attribute.innerHTML = '<img src="/no-such-image.png" onerror="window.__ran.push(\'attribute\')">';
    document.body.appendChild(attribute);
    const attempt = (fn) => { try { fn(); return "ran"; } catch (error) { return error.name; } };
    const evalResult = attempt(() => eval("window.__ran.push('eval')"));
    const functionResult = attempt(() => new Function("window.__ran.push('function')")());
    const foreign = document.createElement("script");
    foreign.src = "http://127.0.0.1:9/foreign.js";
    const foreignDone = settle(foreign);
    document.body.appendChild(foreign);
    const tag = document.createElement("script");
    tag.src = "https://www.googletagmanager.com/gtag/js?id=G-E2ETEST";
    const tagDone = settle(tag);
    document.body.appendChild(tag);
    const collect = await fetch("https://region1.google-analytics.com/g/collect?v=2").then(() => "answered", (error) => "failed");
    const own = await fetch("/locales/en/common.json").then((r) => r.ok);
    await foreignDone;
    await tagDone;
    return { ran: window.__ran, evalResult, functionResult, collect, own };
)JS";

// The first entry's label, once the shell shows its texts.
constexpr char const* first_label = "document.querySelector('[data-slot=\"sidebar-entry-label\"]')?.textContent ?? null";
// The label is null before the entry exists and may be the bare key nav.home before the
// translations load, so neither counts as rendered.
constexpr char const* label_loaded = "seen !== null && seen !== '' && seen !== 'nav.home'";

class PagePolicy : public testing::TestWithParam<bool> { };

// The English label is awaited first, because the probe needs a working page and the label is
// compared with the Chinese one at the end.
TEST_P(PagePolicy, InjectedScriptDoesNotRunWhileTheShellWorksInBothLanguages)
{
    bool const analytics = GetParam();
    AppOptions options;
    if (analytics)
        options.env["OMBRIX_E2E_ANALYTICS"] = "1";
    auto app = AppSession::start(options);
    auto const english = ombrix::e2e::page_snapshot_when(*app, first_label, label_loaded);
    ASSERT_TRUE(english) << "the shell did not render: " << english.value;

    auto const result = app->run_async(probe);
    EXPECT_EQ(result["ran"], json::array());
    // The probe's attempt returns the name of the thrown error, so a blocked call gives EvalError
    // and one that got through would give "ran".
    EXPECT_EQ(result["evalResult"], "EvalError");
    EXPECT_EQ(result["functionResult"], "EvalError");
    EXPECT_EQ(result["own"], true);
    // Each load the policy stops is reported; the test waits for every report it expects.
    std::vector<std::string> expected { "script-src-elem http://127.0.0.1:9", "script-src-elem inline", "script-src-attr inline",
        "script-src eval" };
    // These two are matched by host alone, so the directive that stopped them does not matter.
    if (!analytics)
        expected.insert(expected.end(), { "googletagmanager.com", "google-analytics.com" });
    // The expected list is dumped as a JavaScript array, and the wait ends once each entry is a
    // substring of some report.
    auto const reported = ombrix::e2e::page_snapshot_when(*app, "[...window.__violations]",
        json(expected).dump() + ".every((what) => seen.some((v) => v.includes(what)))");
    EXPECT_TRUE(reported) << reported.value;
    // If the wait ended without an array, an empty list stands in, so that get does not throw and
    // the checks below still run.
    auto const violations = reported.value.is_array() ? reported.value.get<std::vector<std::string>>() : std::vector<std::string> {};
    auto const blocked = [&](std::string const& what) {
        return std::ranges::any_of(violations, [&](auto const& v) { return v.find(what) != std::string::npos; });
    };
    // Without a measurement id nothing of the analytics service may load; with one, only the
    // network (there is none here) stops it.
    EXPECT_EQ(blocked("googletagmanager.com"), !analytics) << reported.value;
    // The probe's collect answer is not compared: it reads "failed" whether the policy or the
    // absent network stopped the request. Only the violation report tells the two apart.
    EXPECT_EQ(blocked("google-analytics.com"), !analytics) << reported.value;
    app->screenshot(analytics ? "policy-analytics-en" : "policy-en");

    ASSERT_TRUE(ombrix::e2e::choose_menu_entry(*app, "header button:has(.sr-only):not([data-theme-choice])", "中文"));
    // The label in Chinese: other than the English one, and not plain ASCII.
    auto const chinese = ombrix::e2e::page_snapshot_when(*app, first_label,
        std::string(label_loaded) + " && seen !== " + english.value.dump() + " && /[^\\x00-\\x7f]/.test(seen)");
    // The dumped English label is a quoted literal inside the predicate. If it were "Home", then
    // "Home", the bare key and any other plain ASCII text would keep the wait going.
    ASSERT_TRUE(chinese) << chinese.value;
    // The bridge to the shell must still answer after the language change; echo hands back its own
    // arguments.
    EXPECT_EQ(app->run_async(R"JS(return await window.__OMBRIX_IPC__.invoke("echo", { ok: 1 });)JS"), json({ { "ok", 1 } }));
    app->screenshot(analytics ? "policy-analytics-zh" : "policy-zh");
}

// Bool runs the test with false and true, and the names end in Off and On instead of an index.
INSTANTIATE_TEST_SUITE_P(Analytics, PagePolicy, testing::Bool(),
    [](testing::TestParamInfo<bool> const& info) { return info.param ? "On" : "Off"; });

}
