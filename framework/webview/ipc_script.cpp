#include "framework/webview/ipc_script.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace ombrix::framework {

namespace {

// Replies are text: "1" + JSON value, or "0" + the failure text, so that a failure always
// reaches the page as the plain text (an error reply would arrive wrapped in an Error).
constexpr std::string_view script_template = R"JS((function () {{
  "use strict";
  if (window.__OMBRIX_IPC__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.{handler}) return;
  var handler = window.webkit.messageHandlers.{handler};
  var post = handler.postMessage.bind(handler);
  var key = "{key}";
  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(fn, once) {{
    var id = nextId++;
    callbacks.set(id, {{ fn: fn, once: !!once }});
    return id;
  }}
  function unregisterCallback(id) {{
    callbacks.delete(id);
  }}
  function invoke(cmd, args) {{
    var message;
    try {{
      message = JSON.stringify({{ k: key, c: String(cmd), a: args === undefined ? {{}} : args }});
    }} catch (error) {{
      return Promise.reject(String(error && error.message || error));
    }}
    return post(message).then(function (reply) {{
      if (typeof reply !== "string" || reply.length === 0) throw "malformed reply";
      if (reply.charAt(0) === "1") return JSON.parse(reply.slice(1));
      throw reply.slice(1);
    }}, function (error) {{
      throw String(error && error.message || error);
    }});
  }}
  function deliver(entries) {{
    for (var i = 0; i < entries.length; i++) {{
      var entry = entries[i];
      var callback = callbacks.get(entry[0]);
      if (!callback) continue;
      if (callback.once) callbacks.delete(entry[0]);
      try {{
        callback.fn({{ event: entry[2], id: entry[1], payload: entry[3] }});
      }} catch (error) {{
        // One failing listener must not hold back the rest of the batch.
        setTimeout(function () {{ throw error; }});
      }}
    }}
  }}
  Object.defineProperty(window, "__OMBRIX_IPC__", {{
    value: Object.freeze({{ invoke: invoke, transformCallback: transformCallback, unregisterCallback: unregisterCallback, __deliver: deliver }}),
    writable: false,
    configurable: false,
  }});
  Object.defineProperty(window, "__OMBRIX_SHELL__", {{ value: true, writable: false, configurable: false }});
}})();
)JS";

}

std::string ipc_init_script(std::string_view key)
{
    return fmt::format(fmt::runtime(script_template), fmt::arg("handler", ipc_handler_name), fmt::arg("key", key));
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
