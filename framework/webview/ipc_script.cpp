/*
 * Builds the two scripts that let the page call native code, and the random key that goes with
 * each request. The page's half turns a call into a numbered promise and an event. The channel's
 * half, in a script world of its own, picks the event up, posts the request behind the key and
 * sends the answer back as another event with the same number. Both are format templates filled in
 * at call time, so a literal brace in the JavaScript is doubled and a single one opens a field.
 * The key has to exist before the channel script is built, since it is written into its text.
 */
#include "framework/webview/ipc_script.hpp"

#include "framework/webview/origin.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace ombrix::framework {

namespace {

// The two halves meet on the document through events whose detail is text (text is all
// that crosses between script worlds): "ombrix:invoke" carries "<id> <request JSON>",
// "ombrix:reply" carries "<id> <reply>". A reply is "1" + JSON value or "0" + the failure
// text, so that a failure always reaches the page as the plain text.
constexpr std::string_view page_template = R"JS((function () {{
  "use strict";
  if (window.__OMBRIX_IPC__ || location.protocol + "//" + location.host !== "{origin}") return;
  // Taken now: a page that later replaces them never sees a request on its way.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var PromiseOf = Promise;
  var CustomEventOf = CustomEvent;
  var createObject = Object.create;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var setTimer = setTimeout;
  var clock = performance;
  var now = Performance.prototype.now;
  var dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  var listen = EventTarget.prototype.addEventListener.bind(document);
  // Open requests by number. A Map, since an object's numbered slots grow with every request
  // ever made; its methods are fixed own properties, so the page cannot swap them.
  var pending = new Map();
  defineProperty(pending, "put", {{ value: Map.prototype.set }});
  defineProperty(pending, "take", {{ value: Map.prototype.get }});
  defineProperty(pending, "drop", {{ value: Map.prototype.delete }});
  var nextRequest = 1;
  var callbacks = createObject(null);
  var nextId = 1;
  function transformCallback(fn, once) {{
    var id = nextId++;
    callbacks[id] = {{ fn: fn, once: !!once }};
    return id;
  }}
  function unregisterCallback(id) {{
    delete callbacks[id];
  }}
  function failure(error) {{
    return toText(error && error.message || error);
  }}
  // One event object carries every request: a new event per call, wrapped anew in the other
  // world, was a good part of a call's cost. A request made while it is still being
  // dispatched (from a listener of the page's own) takes a new one. Its methods are its own,
  // fixed properties: a bound function costs more per call than the call itself.
  var invokeEvent = new CustomEventOf("ombrix:invoke");
  defineProperty(invokeEvent, "fill", {{ value: CustomEventOf.prototype.initCustomEvent }});
  defineProperty(invokeEvent, "phase", {{ get: Object.getOwnPropertyDescriptor(Event.prototype, "eventPhase").get }});
  function send(detail) {{
    if (invokeEvent.phase !== 0) {{
      var init = createObject(null);
      init.detail = detail;
      dispatch(new CustomEventOf("ombrix:invoke", init));
      return;
    }}
    invokeEvent.fill("ombrix:invoke", false, false, detail);
    dispatch(invokeEvent);
    // The request's text is not kept alive until the next one.
    invokeEvent.fill("ombrix:invoke", false, false, null);
  }}
  // The executor is one function for all calls, not a closure per call.
  var settleNext;
  function capture(resolve, reject) {{
    settleNext = [resolve, reject];
  }}
  function invoke(cmd, args) {{
    var request;
    try {{
      var argsText = stringify(args === undefined ? {{}} : args);
      request = "{{\"c\":" + stringify(toText(cmd)) + (argsText === undefined ? "" : ",\"a\":" + argsText) + "}}";
    }} catch (error) {{
      return PromiseOf.reject(failure(error));
    }}
    var id = nextRequest++;
    var promise = new PromiseOf(capture);
    pending.put(id, settleNext);
    send(id + " " + request);
    return promise;
  }}
  listen("ombrix:reply", function (event) {{
    var detail = event.detail;
    if (typeof detail !== "string") return;
    // The number ahead of the space, read without making a string of it.
    var id = 0;
    var at = 0;
    var code;
    while ((code = detail.charCodeAt(at)) >= 48 && code <= 57) {{
      id = id * 10 + code - 48;
      at++;
    }}
    var settle = pending.take(id);
    if (at === 0 || code !== 32 || !settle) return;
    pending.drop(id);
    var kind = detail.charAt(at + 1);
    if (kind === "1") {{
      try {{
        settle[0](parse(detail.slice(at + 2)));
      }} catch (error) {{
        settle[1](failure(error));
      }}
    }} else if (kind === "0") {{
      settle[1](detail.slice(at + 2));
    }} else {{
      settle[1]("malformed reply");
    }}
  }});
  // A batch comes as the JSON texts of its events, a line each: [event, payload, handler,
  // listener id, handler, listener id, ...]. Each is parsed just before its listeners run, once
  // however many listen, so that the batch never stands in memory as objects all at once.
  // Returns the milliseconds it took, which the sender sizes the next batch by.
  // Thrown on a timer of its own: a fault shows on the console and holds back nothing else.
  function reportLater(error) {{
    setTimer(function () {{ throw error; }});
  }}
  function deliver(batch) {{
    var started = now.call(clock);
    for (var at = 0, end = batch.length; at < end;) {{
      var stop = batch.indexOf("\n", at);
      if (stop < 0) stop = end;
      var line = batch.slice(at, stop);
      at = stop + 1;
      var entry;
      try {{
        entry = parse(line);
      }} catch (error) {{
        reportLater(error);
        continue;
      }}
      if (!entry) continue;
      for (var k = 2; k < entry.length; k += 2) {{
        var callback = callbacks[entry[k]];
        if (!callback) continue;
        if (callback.once) delete callbacks[entry[k]];
        try {{
          callback.fn({{ event: entry[0], id: entry[k + 1], payload: entry[1] }});
        }} catch (error) {{
          // One failing listener must not hold back the rest of the batch.
          reportLater(error);
        }}
      }}
    }}
    return now.call(clock) - started;
  }}
  defineProperty(window, "__OMBRIX_IPC__", {{
    value: freeze({{ invoke: invoke, transformCallback: transformCallback, unregisterCallback: unregisterCallback, __deliver: deliver }}),
    writable: false,
    configurable: false,
  }});
  defineProperty(window, "__OMBRIX_SHELL__", {{ value: true, writable: false, configurable: false }});
}})();
)JS";

// Runs where the page's scripts cannot reach: nothing here can be replaced by them.
constexpr std::string_view channel_template = R"JS((function () {{
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.{handler} || location.protocol + "//" + location.host !== "{origin}") return;
  var handler = handlers.{handler};
  var post = handler.postMessage.bind(handler);
  var key = "{key}";
  // As on the page's side: one event object, a new one only while it is being dispatched.
  var replyEvent = new CustomEvent("ombrix:reply");
  function answer(id, reply) {{
    var event = replyEvent.eventPhase === 0 ? replyEvent : new CustomEvent("ombrix:reply");
    event.initCustomEvent("ombrix:reply", false, false, id + " " + reply);
    document.dispatchEvent(event);
    event.initCustomEvent("ombrix:reply", false, false, null);
  }}
  document.addEventListener("ombrix:invoke", function (event) {{
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var space = detail.indexOf(" ");
    if (space <= 0) return;
    var id = detail.slice(0, space);
    // The key goes ahead of the request, so that the native side checks it before parsing.
    post(key + detail.slice(space)).then(function (reply) {{
      answer(id, typeof reply === "string" ? reply : "");
    }}, function (error) {{
      // The native side answers with the reply's error text, "1" + JSON or "0" + the
      // failure; a failure of WebKit's own has some other text.
      var text = String(error && error.message || error);
      var kind = text.charAt(0);
      answer(id, kind === "1" || kind === "0" ? text : "0" + text);
    }});
  }});
}})();
)JS";

}

// The script returns early where it has already run or the document has another origin, so a
// second injection changes nothing. A first call invoke("open", {n: 1}) gets number 1 and leaves
// as 1 {"c":"open","a":{"n":1}}; the reply 1 1true is read as request 1, kind 1, JSON true, and
// resolves the promise. Arguments left out are sent as an empty object, and ones that make
// stringify throw, such as a cycle, reject at once without using up a number. For events, the
// batch line ["saved",{"n":1},4,9] runs callback 4 with event "saved", listener id 9 and that
// payload.
std::string ipc_page_script()
{
    // The script compares this with protocol, two slashes and host, so app_origin must not end in
    // a slash. A JavaScript brace that is not doubled would make fmt throw here, at run time, and
    // not fail the build.
    return fmt::format(fmt::runtime(page_template), fmt::arg("origin", app_origin));
}

// The returned text holds the key, so it belongs only in ipc_world_name; in the page's own world
// the key would no longer be kept from the page's scripts. The handler must be registered in that
// world before the script runs, since it returns early without one. Request 7 comes in as 7
// {"c":"open"} and is posted as the key, a space and {"c":"open"}; the number stays behind in the
// closure and is put ahead of the answer. An answer that is not text goes back empty, which the
// page rejects as a malformed reply.
std::string ipc_channel_script(std::string_view key)
{
    // The values are pasted in as they are, without JavaScript escaping. The handler name follows
    // a dot, so it must be a plain identifier; the key stands between double quotes, so it must
    // hold no quote, backslash or line break, which hex digits meet.
    return fmt::format(fmt::runtime(channel_template), fmt::arg("handler", ipc_handler_name), fmt::arg("origin", app_origin),
        fmt::arg("key", key));
}
// Every call draws a new key, so the string given to the channel script must also be the one
// check_sender compares with; a second call for either side would get the page's messages refused.
std::string make_ipc_key()
{
    unsigned char bytes[32];
    // RAND_bytes returns 1 only on success. After any other result the buffer cannot be relied on,
    // so no key is returned at all.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for the channel key");
    // Two digits for each byte, 64 in all: 10 becomes 0a. Without the padding the length would
    // vary and different bytes could give the same text, as 1, 16 and 17, 0 would both give 110.
    std::string key;
    for (unsigned char byte : bytes)
        key += fmt::format("{:02x}", byte);
    return key;
}

}
