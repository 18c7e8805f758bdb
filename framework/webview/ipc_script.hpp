#pragma once

#include <string>
#include <string_view>

namespace ombrix::framework {

// The name of the script-message handler the page posts to.
inline constexpr std::string_view ipc_handler_name = "ombrix";

// The script run at document start in the top frame: window.__OMBRIX_IPC__ (invoke,
// transformCallback, unregisterCallback) and the desktop-shell marker. key is this
// process's secret; every message carries it.
std::string ipc_init_script(std::string_view key);

// A fresh random key for one process, as hex text.
std::string make_ipc_key();

}
