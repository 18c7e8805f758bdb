// The page's content security policy in the real window: injected script does not run, the
// shell does, in both languages, with the analytics service's hosts admitted only when a
// measurement id is set.

#include "tests/support/webdriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using nlohmann::json;

constexpr char const* probe = R"JS(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (event) => violations.push(event.violatedDirective.split(" ")[0] + " " + event.blockedURI));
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
    await new Promise((r) => setTimeout(r, 300));
    return { ran: window.__ran, evalResult, functionResult, collect, own, violations };
)JS";

constexpr char const* wait_for_shell = R"JS(
    for (let i = 0; i < 400; i++) {
        const label = document.querySelector('[data-slot="sidebar-entry-label"]')?.textContent;
        if (label && label !== "nav.home") return label;
        await new Promise((r) => setTimeout(r, 25));
    }
    return null;
)JS";

void choose_language(AppSession& app, std::string const& entry)
{
    app.run_async(R"JS(
        const [label] = args;
        const trigger = document.querySelector("header button:has(.sr-only)");
        trigger.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
        let item;
        for (let i = 0; i < 200 && !item; i++) {
            item = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent === label);
            if (!item) await new Promise((r) => setTimeout(r, 25));
        }
        if (!item) throw new Error("no menu entry " + label);
        item.click();
        await new Promise((r) => setTimeout(r, 400));
    )JS",
        json::array({ entry }));
}

class PagePolicy : public testing::TestWithParam<bool> { };

TEST_P(PagePolicy, InjectedScriptDoesNotRunWhileTheShellWorksInBothLanguages)
{
    bool const analytics = GetParam();
    AppOptions options;
    if (analytics)
        options.env["OMBRIX_E2E_ANALYTICS"] = "1";
    auto app = AppSession::start(options);
    auto const english = app->run_async(wait_for_shell);
    ASSERT_TRUE(english.is_string()) << "the shell did not render";

    auto const result = app->run_async(probe);
    EXPECT_EQ(result["ran"], json::array());
    EXPECT_EQ(result["evalResult"], "EvalError");
    EXPECT_EQ(result["functionResult"], "EvalError");
    EXPECT_EQ(result["own"], true);
    std::vector<std::string> violations = result["violations"];
    auto const blocked = [&](std::string const& what) {
        return std::ranges::any_of(violations, [&](auto const& v) { return v.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(blocked("script-src-elem http://127.0.0.1:9")) << result["violations"];
    EXPECT_TRUE(blocked("script-src-elem inline")) << result["violations"];
    EXPECT_TRUE(blocked("script-src-attr inline")) << result["violations"];
    EXPECT_TRUE(blocked("script-src eval")) << result["violations"];
    // Without a measurement id nothing of the analytics service may load; with one, only the
    // network (there is none here) stops it.
    EXPECT_EQ(blocked("googletagmanager.com"), !analytics) << result["violations"];
    EXPECT_EQ(blocked("google-analytics.com"), !analytics) << result["violations"];
    app->screenshot(analytics ? "policy-analytics-en" : "policy-en");

    choose_language(*app, "中文");
    auto const chinese = app->run_async(wait_for_shell);
    ASSERT_TRUE(chinese.is_string());
    EXPECT_NE(chinese, english);
    EXPECT_TRUE(std::ranges::any_of(chinese.get<std::string>(), [](unsigned char c) { return c >= 0x80; })) << chinese;
    EXPECT_EQ(app->run_async(R"JS(return await window.__OMBRIX_IPC__.invoke("echo", { ok: 1 });)JS"), json({ { "ok", 1 } }));
    app->screenshot(analytics ? "policy-analytics-zh" : "policy-zh");
}

INSTANTIATE_TEST_SUITE_P(Analytics, PagePolicy, testing::Bool(),
    [](testing::TestParamInfo<bool> const& info) { return info.param ? "On" : "Off"; });

}
