// The real application under Xvfb, driven through WebKitWebDriver.

#include "tests/support/process_tree.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using nlohmann::json;

// A script of the built front end that index.html does not reference: one that is only
// ever imported lazily.
std::string lazy_chunk()
{
    // The chunk is looked up in the build tree on disk, while the page later imports it from the
    // running application, so both must come from the same build for the name to match.
    std::filesystem::path const dist = std::filesystem::path(OMBRIX_BINARY_DIR) / "web-dist";
    std::ifstream in(dist / "index.html");
    // Reads the whole page into one string. The extra parentheses around the first iterator keep
    // this from being parsed as a function declaration.
    std::string const page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Directory order is unspecified, so which lazy chunk is returned may differ between machines;
    // callers can rely only on its not being named in the page.
    for (auto const& entry : std::filesystem::directory_iterator(dist / "assets")) {
        auto const name = entry.path().filename().string();
        // A plain substring search: a page containing "/assets/main-1.js" rules out the file
        // main-1.js, wherever in the HTML the name stands.
        if (name.ends_with(".js") && page.find(name) == std::string::npos)
            return "/assets/" + name;
    }
    // With no such script the name is empty, which the page's script takes as false: it skips the
    // import and reports -1 exports, failing the check for at least one.
    return {};
}

TEST(Window, ServesThePageFromTheEmbeddedAssets)
{
    auto app = AppSession::start();
    EXPECT_EQ(app->url(), "ombrix-app://localhost/index.html");

    // Rendering happens after the document has loaded, so the counts below are read only once the
    // root has a child. An assertion, since the rest means nothing on a blank page.
    ASSERT_TRUE(ombrix::e2e::page_waits_for(*app, "document.getElementById('root')?.childElementCount > 0"));
    auto const page = app->run_async(R"JS(
        // A chunk that the page does not name itself, imported the way the page's lazy routes are.
        const chunk = args[0] ? await import(args[0]) : null;
        const image = new Image();
        image.src = "/icon-512.png";
        await image.decode();
        const locale = await (await fetch("/locales/en/common.json")).json();
        const missing = await fetch("/no/such/file");
        return {
            moduleScripts: document.querySelectorAll('script[type="module"]').length,
            chunkExports: chunk ? Object.keys(chunk).length : -1,
            rendered: document.getElementById("root")?.childElementCount ?? 0,
            imageWidth: image.naturalWidth,
            localeIsObject: typeof locale === "object" && locale !== null,
            jsonType: (await fetch("/locales/en/common.json")).headers.get("content-type"),
            fallbackType: missing.headers.get("content-type"),
            shell: window.__OMBRIX_SHELL__ === true,
        };
    )JS",
        json::array({ lazy_chunk() }));
    EXPECT_GE(page["moduleScripts"].get<int>(), 1);
    EXPECT_GE(page["chunkExports"].get<int>(), 1);
    EXPECT_GE(page["rendered"].get<int>(), 1);
    EXPECT_EQ(page["imageWidth"], 1024);
    // JSON null also has the type "object" in JavaScript, hence the script's separate null check.
    // An unknown path is answered with HTML, which would not parse, so this also tells the real
    // locale file from the fallback.
    EXPECT_EQ(page["localeIsObject"], true);
    EXPECT_EQ(page["jsonType"], "application/json");
    // A path that names no file is served the page itself.
    EXPECT_EQ(page["fallbackType"], "text/html");
    EXPECT_EQ(page["shell"], true);
    app->screenshot("window-page");
}

TEST(Window, CommandsAnswerWithJsonOrTheirErrorText)
{
    auto app = AppSession::start();
    // settle turns either outcome into an object with value or error, so a rejected command
    // doesn't end the script. The listener removes itself before calling invoke, so the inner
    // request can't trigger it again. Of the 300 parallel calls, those with i divisible by 3 go to
    // "fail": i = 3 must come back as "no 3", i = 4 as an object whose i is 4. Their catch keeps
    // one rejection from ending Promise.all.
    auto const answers = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        // A call made by a listener of the page's own while a request is being dispatched.
        let inner;
        const listener = () => {
            document.removeEventListener("ombrix:invoke", listener);
            inner = settle(ipc.invoke("echo", { inner: true }));
        };
        document.addEventListener("ombrix:invoke", listener);
        const outer = await settle(ipc.invoke("echo", { outer: true }));
        const many = await Promise.all(Array.from({ length: 300 }, (_, i) => ipc.invoke(i % 3 ? "echo" : "fail", { i, message: "no " + i }).catch((e) => e)));
        return {
            outer, inner: await inner,
            many: many.every((answer, i) => (i % 3 ? answer.i === i : answer === "no " + i)),
            echo: await settle(ipc.invoke("echo", { text: "grüße", list: [1, 2.5, null], nested: { ok: true } })),
            fail: await settle(ipc.invoke("fail", { message: "ffmpeg version not found" })),
            thrown: await settle(ipc.invoke("throw", {})),
            unknown: await settle(ipc.invoke("no_such_command", {})),
            unknownPlugin: await settle(ipc.invoke("plugin:nothing|here", {})),
            worker: await settle(ipc.invoke("emit_from_worker", { event: "unheard", count: 3 })),
        };
    )JS");
    EXPECT_EQ(answers["outer"]["value"], json::parse(R"({"outer":true})"));
    EXPECT_EQ(answers["inner"]["value"], json::parse(R"({"inner":true})"));
    // Each of many calls in flight gets its own answer.
    EXPECT_EQ(answers["many"], true);
    // Covers what a round trip could damage: non-ASCII text, a fraction, a null inside a list and
    // a nested object. The comparison is by JSON value, so key order doesn't matter.
    EXPECT_EQ(answers["echo"]["value"], json::parse(R"({"text":"grüße","list":[1,2.5,null],"nested":{"ok":true}})"));
    EXPECT_EQ(answers["fail"]["error"], "ffmpeg version not found");
    EXPECT_THAT(answers["thrown"]["error"].get<std::string>(), testing::HasSubstr("thrown by the command"));
    EXPECT_EQ(answers["unknown"]["error"], "Command no_such_command not found");
    // Plugin names pass the access check first; an ungranted one is refused there.
    EXPECT_EQ(answers["unknownPlugin"]["error"], "Command plugin:nothing|here not allowed by ACL");
    // Answered from a worker thread.
    EXPECT_EQ(answers["worker"]["value"], 3);
}

TEST(Window, DeliversNativeEventsFromAWorkerThreadInOrder)
{
    auto app = AppSession::start();
    // The listener is registered before the worker is told to emit, so index 0 can't be missed.
    // Order is checked on the first 5000 messages; then the listener is removed, 10 more events
    // are sent and 200 ms are left for stray deliveries.
    auto const received = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const seen = [];
        let resolveAll;
        const all = new Promise((r) => (resolveAll = r));
        const callback = ipc.transformCallback((message) => {
            seen.push(message);
            if (seen.length === 5000) resolveAll();
        });
        const eventId = await ipc.invoke("plugin:event|listen", { event: "worker-event", target: { kind: "Any" }, handler: callback });
        await ipc.invoke("emit_from_worker", { event: "worker-event", count: 5000 });
        await all;
        const inOrder = seen.every((m, i) => m.payload.index === i);
        await ipc.invoke("plugin:event|unlisten", { event: "worker-event", eventId });
        await ipc.invoke("emit_from_worker", { event: "worker-event", count: 10 });
        await new Promise((r) => setTimeout(r, 200));
        return { first: seen[0], count: seen.length, inOrder, eventId };
    )JS");
    // The count is taken after the second burst: a listener that was still active would bring it
    // to as many as 5010.
    EXPECT_EQ(received["count"], 5000);
    EXPECT_EQ(received["inOrder"], true);
    EXPECT_EQ(received["first"]["event"], "worker-event");
    EXPECT_EQ(received["first"]["id"], received["eventId"]);
    EXPECT_EQ(received["first"]["payload"], json::parse(R"({"index":0,"thread":"worker"})"));
}

TEST(Window, PageEmitReachesItsListeners)
{
    auto app = AppSession::start();
    // The emit is chained to the promise of listen, so the event can't be sent before its listener
    // is registered.
    auto const message = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const got = new Promise((resolve) => {
            const callback = ipc.transformCallback(resolve, true);
            ipc.invoke("plugin:event|listen", { event: "ping", target: { kind: "Any" }, handler: callback })
               .then(() => ipc.invoke("plugin:event|emit", { event: "ping", payload: { n: 7 } }));
        });
        return await got;
    )JS");
    EXPECT_EQ(message["event"], "ping");
    EXPECT_EQ(message["payload"], json::parse(R"({"n":7})"));
}

TEST(Window, RefusesNavigationToAnotherOrigin)
{
    auto app = AppSession::start();
    app->execute("window.location.href = 'https://example.invalid/'; return null;");
    // Navigation starts only after the assigning script has returned, so this waits 300 ms before
    // looking. The address and the IPC object together show that the original page is still the
    // one loaded.
    auto const still = app->run_async(R"JS(
        await new Promise((r) => setTimeout(r, 300));
        return { href: location.href, ipc: !!window.__OMBRIX_IPC__ };
    )JS");
    EXPECT_EQ(still["href"], "ombrix-app://localhost/index.html");
    EXPECT_EQ(still["ipc"], true);
}

TEST(Window, LocalStorageSurvivesARestart)
{
    // Declared outside both blocks so that the folder outlives the two sessions that share it.
    ombrix::tests::TempDir const temp { "ombrix-e2e-home" };
    std::filesystem::path const& home = temp.path();
    {
        auto first = AppSession::start({ .home = home });
        first->execute("localStorage.setItem('ombrix_e2e_probe', 'kept'); return null;");
        // The first session is stopped before the second starts, so the value has to come from
        // what was stored under the home, not from a page still running.
        first->stop();
    }
    {
        auto second = AppSession::start({ .home = home });
        EXPECT_EQ(second->execute("return localStorage.getItem('ombrix_e2e_probe');"), "kept");
    }
    EXPECT_TRUE(std::filesystem::exists(home / "data" / "com.ombrix" / "webview"));
}

// The script engine's settings a process was started with, from its environment.
std::vector<std::string> engine_settings_of(pid_t pid)
{
    // The kernel separates the entries of environ with NUL bytes, not newlines, hence the
    // delimiter below.
    std::ifstream in(fmt::format("/proc/{}/environ", pid));
    std::vector<std::string> settings;
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.starts_with("JSC_"))
            settings.push_back(entry);
    // A process whose environ can't be read gives an empty list, which then fails the caller's
    // superset check.
    return settings;
}

// A departed page is collected within a few page changes only with these (the benchmark of
// page changes shows the memory); what the user has set is theirs.
TEST(Window, TheWebProcessCollectsEarlyAndKeepsTheUsersOwnEngineSetting)
{
    // Only this one setting is given by the test, so the other one expected below has to come from
    // the application.
    auto app = AppSession::start({ .env = { { "JSC_heapGrowthMaxIncrease", "1.5" } } });
    auto const processes = ombrix::e2e::web_processes();
    // Without this, the loop would pass on an empty list having checked nothing.
    ASSERT_FALSE(processes.empty());
    // Each web process must carry both settings. The superset match lets other JSC_ entries stand
    // beside them, and 1.5 must arrive exactly as set above.
    for (auto pid : processes)
        EXPECT_THAT(engine_settings_of(pid),
            testing::IsSupersetOf({ "JSC_largeHeapSize=8388608", "JSC_heapGrowthMaxIncrease=1.5" }));
}
}
