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
  var dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  var listen = EventTarget.prototype.addEventListener.bind(document);
  var pending = createObject(null);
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
  function invoke(cmd, args) {{
    var request;
    try {{
      var argsText = stringify(args === undefined ? {{}} : args);
      request = "{{\"c\":" + stringify(toText(cmd)) + (argsText === undefined ? "" : ",\"a\":" + argsText) + "}}";
    }} catch (error) {{
      return PromiseOf.reject(failure(error));
    }}
    var id = toText(nextRequest++);
    return new PromiseOf(function (resolve, reject) {{
      pending[id] = {{ resolve: resolve, reject: reject }};
      var init = createObject(null);
      init.detail = id + " " + request;
      dispatch(new CustomEventOf("ombrix:invoke", init));
    }});
  }}
  listen("ombrix:reply", function (event) {{
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var space = detail.indexOf(" ");
    var id = detail.slice(0, space);
    var request = pending[id];
    if (space < 0 || !request) return;
    delete pending[id];
    var reply = detail.slice(space + 1);
    if (reply.length === 0) {{
      request.reject("malformed reply");
    }} else if (reply.charAt(0) === "1") {{
      try {{
        request.resolve(parse(reply.slice(1)));
      }} catch (error) {{
        request.reject(failure(error));
      }}
    }} else {{
      request.reject(reply.slice(1));
    }}
  }});
  function deliver(entries) {{
    for (var i = 0; i < entries.length; i++) {{
      var entry = entries[i];
      var callback = callbacks[entry[0]];
      if (!callback) continue;
      if (callback.once) delete callbacks[entry[0]];
      try {{
        callback.fn({{ event: entry[2], id: entry[1], payload: entry[3] }});
      }} catch (error) {{
        // One failing listener must not hold back the rest of the batch.
        setTimer(function () {{ throw error; }});
      }}
    }}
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
  function answer(id, reply) {{
    document.dispatchEvent(new CustomEvent("ombrix:reply", {{ detail: id + " " + reply }}));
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

std::string ipc_page_script()
{
    return fmt::format(fmt::runtime(page_template), fmt::arg("origin", app_origin));
}

std::string ipc_channel_script(std::string_view key)
{
    return fmt::format(fmt::runtime(channel_template), fmt::arg("handler", ipc_handler_name), fmt::arg("origin", app_origin),
        fmt::arg("key", key));
}
std::string make_ipc_key()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for the channel key");
    std::string key;
    for (unsigned char byte : bytes)
        key += fmt::format("{:02x}", byte);
    return key;
}

}
