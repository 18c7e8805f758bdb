#pragma once

#include <string>
#include <string_view>

namespace ombrix::framework {

// The name of the script-message handler the channel posts to.
inline constexpr std::string_view ipc_handler_name = "ombrix";

// The script world the channel's own half runs in. The handler exists only there, so no
// script of the page, and no frame of any origin, can post to it directly.
inline constexpr std::string_view ipc_world_name = "ombrix-channel";

// The page's half, run at document start in the top frame: window.__OMBRIX_IPC__ (invoke,
// transformCallback, unregisterCallback) and the desktop-shell marker. It holds no secret
// and takes what it calls when it is injected.
std::string ipc_page_script();

// The channel's half, run in ipc_world_name: takes the page's requests, adds this
// process's key and posts them; hands the answers back.
std::string ipc_channel_script(std::string_view key);

// The address patterns of the documents both halves are injected into: our own origin.
inline constexpr std::string_view ipc_document_pattern = "ombrix-app://localhost/*";

// A fresh random key for one process, as hex text.
std::string make_ipc_key();

}
