// What a hostile page, frame or script can do with the command channel in the real window:
// nothing beyond what the page's own code may do.

#include "tests/support/recording_opener.hpp"
#include "tests/support/webdriver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using ombrix::e2e::AppSession;
using nlohmann::json;

// Sends raw request text the way the page's half of the channel does, without JSON.stringify
// in between, and returns the reply text ("1" + value or "0" + failure).
constexpr char const* send_raw = R"JS(
    const send = (id, request) => new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no reply to " + id)), 10000);
        document.addEventListener("ombrix:reply", function listener(event) {
            if (!event.detail.startsWith(id + " ")) return;
            document.removeEventListener("ombrix:reply", listener);
            clearTimeout(timer);
            resolve(event.detail.slice(id.length + 1));
        });
        document.dispatchEvent(new CustomEvent("ombrix:invoke", { detail: id + " " + request }));
    });
)JS";

// Sends four payloads to one event listener: two nested too deeply, one long string of brackets
// and one nested 100 levels. The deep ones must come back as ordinary failures, and the later
// calls show that the program still runs.
TEST(ChannelDefences, ADeepMessageIsRefusedAndTheProgramKeepsAnswering)
{
    auto app = AppSession::start();
    // The raw sender is put in front of the script so that send() is defined in the same function
    // body. The listener is registered before the first message, so no delivery can be missed.
    auto const answers = app->run_async(std::string(send_raw) + R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);
        const emit = (payload) => '{"c":"plugin:event|emit","a":{"event":"deep","payload":' + payload + "}}";
        const got = [];
        const callback = ipc.transformCallback((message) => got.push(message.payload));
        await ipc.invoke("plugin:event|listen", { event: "deep", target: { kind: "Any" }, handler: callback });
        const deep = await send("t1", emit(nested(70000)));
        const brackets = await send("t2", emit('"' + "[".repeat(70000) + '"'));
        const real = await send("t3", emit(nested(100)));
        let inner = [];
        for (let i = 0; i < 30000; i++) inner = [inner];
        const stringified = await settle(ipc.invoke("plugin:event|emit", { event: "deep", payload: inner }));
        // Both deliveries come, on the machine's own time (the script's time-out bounds this).
        while (got.length < 2) await new Promise((r) => setTimeout(r, 25));
        return {
            deep, brackets, real, stringified,
            delivered: got.map((p) => typeof p === "string" ? p.length : JSON.stringify(p).length),
            echo: await settle(ipc.invoke("echo", { still: "here" })),
            nul: await settle(ipc.invoke("no\u0000such", {})),
        };
    )JS");
    // The leading 0 marks a failure and the rest is its text; the successes below start with 1,
    // followed by the JSON value null.
    EXPECT_EQ(answers["deep"], "0malformed message: recursion limit exceeded");
    // Brackets inside a string are text, not nesting.
    EXPECT_EQ(answers["brackets"], "1null");
    EXPECT_EQ(answers["real"], "1null");
    // The same limit met through the page's normal invoke, with 30,000 nested arrays: the promise
    // rejects with the bare message, without the raw reply's leading digit.
    EXPECT_EQ(answers["stringified"], json({ { "error", "malformed message: recursion limit exceeded" } }));
    // Only the two accepted payloads arrive, in the order sent: the string of 70,000 brackets,
    // then 100 opening and 100 closing brackets, 200 characters. The refused ones deliver nothing.
    EXPECT_EQ(answers["delivered"], json::array({ 70000, 200 }));
    // Sent after both refusals, so it shows the channel outlived them. The comparison after it
    // gives the length, 25, because a string built from the bare literal would end at the NUL.
    EXPECT_EQ(answers["echo"]["value"], json({ { "still", "here" } }));
    // A name with a NUL in it is reported whole.
    EXPECT_EQ(answers["nul"]["error"], std::string("Command no\0such not found", 25));
}

// Wraps the built-in functions a message might pass through on its way out, makes two calls, then
// searches all that the wrappers saw for the key.
TEST(ChannelDefences, AReplacedJsonStringifyNeverSeesTheKey)
{
    auto app = AppSession::start();
    // The originals are saved first: record() and settle() use them, since the wrapped versions
    // would record the test's own work or call themselves without end. The toJSON on
    // Object.prototype would be handed any plain object being serialised, fields included. The key
    // is fetched only after everything is restored, so that this call's reply can't enter the
    // record.
    auto const seen = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const seen = [];
        const original = { stringify: JSON.stringify, dispatch: EventTarget.prototype.dispatchEvent, slice: String.prototype.slice,
                           then: Promise.prototype.then, CustomEvent: window.CustomEvent };
        const record = (value) => { try { seen.push(String(original.stringify(value))); } catch { seen.push(String(value)); } };
        JSON.stringify = function (value, ...rest) { record(value); return original.stringify(value, ...rest); };
        Object.defineProperty(Object.prototype, "toJSON", { configurable: true, writable: true,
            value: function () { seen.push(Object.keys(this).map((k) => k + "=" + String(this[k])).join(",")); return this; } });
        EventTarget.prototype.dispatchEvent = function (event) { seen.push(String(event.detail)); return original.dispatch.call(this, event); };
        String.prototype.slice = function (...rest) { seen.push(String(this)); return original.slice.apply(this, rest); };
        Promise.prototype.then = function (...rest) { seen.push("then"); return original.then.apply(this, rest); };
        window.CustomEvent = function (type, init) { seen.push(String(init && init.detail)); return new original.CustomEvent(type, init); };
        const settle = (p) => original.then.call(p, (value) => ({ value }), (error) => ({ error }));
        const answers = [
            await settle(ipc.invoke("echo", { nested: { list: [1, 2] } })),
            await settle(ipc.invoke("plugin:fs|read_dir", { path: "/etc" })),
        ];
        JSON.stringify = original.stringify;
        delete Object.prototype.toJSON;
        EventTarget.prototype.dispatchEvent = original.dispatch;
        String.prototype.slice = original.slice;
        Promise.prototype.then = original.then;
        window.CustomEvent = original.CustomEvent;
        const key = await ipc.invoke("channel_key", {});
        return {
            answers,
            key: key.length,
            leaked: seen.filter((text) => text.includes(key)),
            handlerInPage: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrix),
        };
    )JS");
    // Both calls work as usual while the built-ins are replaced: the value comes back intact, and
    // a forbidden path is still refused.
    EXPECT_EQ(seen["answers"][0]["value"], json::parse(R"({"nested":{"list":[1,2]}})"));
    EXPECT_EQ(seen["answers"][1]["error"], "forbidden path: /etc");
    EXPECT_EQ(seen["key"], 64);
    // Holds the full text of each recorded value containing the key, so a failure prints where it
    // turned up.
    EXPECT_EQ(seen["leaked"], json::array());
    // The page itself has no native message handler to post to; its calls go through the channel's
    // own events.
    EXPECT_EQ(seen["handlerInPage"], "undefined");
}

// Gives the frame the real key, fetched by the parent page, so that what stops it must be
// something other than not knowing the key.
TEST(ChannelDefences, AnOpaqueOriginFrameCannotCallEvenWithTheKey)
{
    auto app = AppSession::start();
    // A sandbox with allow-scripts but no allow-same-origin runs scripts under an opaque origin,
    // even though the frame's document comes from the app's own address. The load listener is
    // added before the frame is attached, so the event can't be missed.
    auto const key = app->run_async(R"JS(
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.src = "/locales/en/common.json";
        const loaded = new Promise((r) => frame.addEventListener("load", r, { once: true }));
        document.body.appendChild(frame);
        await loaded;
        return await window.__OMBRIX_IPC__.invoke("channel_key", {});
    )JS");
    app->switch_to_frame(0);
    // Tries each way out: posting straight to the native handler with the key, raising the page's
    // own event without it, and reaching through the parent window. The replace() cuts the key
    // field out, leaving a message with just "c" and "a". attempt() turns an exception into its
    // name, so one blocked route doesn't end the script.
    auto const inside = app->run_async(R"JS(
        const [key] = args;
        const attempt = (fn) => { try { return String(fn()); } catch (error) { return error.name; } };
        const message = JSON.stringify({ k: key, c: "plugin:fs|read_dir", a: { path: "/" } });
        let replied = false;
        document.addEventListener("ombrix:reply", () => { replied = true; });
        document.dispatchEvent(new CustomEvent("ombrix:invoke", { detail: "1 " + message.replace('"k":"' + key + '",', "") }));
        await new Promise((r) => setTimeout(r, 500));
        return {
            origin: self.origin,
            ipc: typeof window.__OMBRIX_IPC__,
            post: attempt(() => window.webkit.messageHandlers.ombrix.postMessage(message)),
            parentIpc: attempt(() => typeof window.parent.__OMBRIX_IPC__.invoke),
            parentDocument: attempt(() => window.parent.document.title),
            replied,
        };
    )JS",
        json::array({ key }));
    app->switch_to_parent_frame();
    // An opaque origin is written as the text "null", which confirms that the sandbox took effect.
    EXPECT_EQ(inside["origin"], "null");
    EXPECT_EQ(inside["ipc"], "undefined");
    // The handler is missing in the frame, so reading postMessage from it throws before anything
    // is sent. The parent checks below fail differently, because the browser blocks access across
    // origins.
    EXPECT_EQ(inside["post"], "TypeError");
    EXPECT_EQ(inside["parentIpc"], "SecurityError");
    EXPECT_EQ(inside["parentDocument"], "SecurityError");
    // Half a second passed after the event without a reply in the frame's document.
    EXPECT_EQ(inside["replied"], false);
}

TEST(ChannelDefences, ABlankTopDocumentGetsNoChannel)
{
    auto app = AppSession::start();
    // The move is put off with a timer so that this call can return before its document goes away.
    app->execute("setTimeout(() => { location.href = 'about:blank'; }, 0); return null;");
    // Polls every 25 ms for up to 2,400 rounds, at least a minute. If the page never moves, the
    // loop just ends and the href comparison below fails.
    for (int i = 0; i < 2400 && app->url() != "about:blank"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto const blank = app->execute(R"JS(
        return {
            href: location.href,
            ipc: typeof window.__OMBRIX_IPC__,
            shell: typeof window.__OMBRIX_SHELL__,
            handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrix),
        };
    )JS");
    EXPECT_EQ(blank, json({ { "href", "about:blank" }, { "ipc", "undefined" }, { "shell", "undefined" }, { "handler", "undefined" } }));
}

TEST(ChannelDefences, OnlyAUsersClickOnALinkOpensTheSystemBrowser)
{
    // Built before the app starts, because its record path goes into the app's environment and
    // PATH is read after it.
    ombrix::tests::RecordingOpener opener;
    auto app = AppSession::start({ .env = { { "PATH", std::getenv("PATH") }, { "OMBRIX_TEST_RECORD", opener.record().string() } } });
    // Three navigations without a click come first: a frame with an outside address, a frame moved
    // by script, and the top page moved by script. The 1.5 second pause gives them time to show up
    // in the record before the link exists. The link's fixed place and high z-index keep the
    // page's own content from covering it.
    app->run_async(R"JS(
        const frame = document.createElement("iframe");
        frame.src = "http://127.0.0.1:9/framed";
        document.body.appendChild(frame);
        const other = document.createElement("iframe");
        document.body.appendChild(other);
        other.contentWindow.location.href = "https://example.test/from-a-frame";
        location.href = "https://example.test/scripted";
        await new Promise((r) => setTimeout(r, 1500));
        const link = document.createElement("a");
        link.id = "outside";
        link.href = "https://example.test/clicked";
        link.textContent = "outside";
        link.style.cssText = "position:fixed;left:300px;top:300px;z-index:99999;font-size:40px;background:white";
        document.body.appendChild(link);
    )JS");
    app->click("#outside");
    // Exactly one entry, so the earlier attempts opened nothing.
    EXPECT_THAT(opener.calls(1), testing::ElementsAre("xdg-open [https://example.test/clicked]"));
    // Neither the scripted move nor the click took the window away from the app's page.
    EXPECT_EQ(app->url(), "ombrix-app://localhost/index.html");
}

}
