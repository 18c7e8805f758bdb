#pragma once
// The page's door to the application log: the log plugin's `log` command.

#include "platform/error.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::log {

// {level: 1 Trace .. 5 Error, message, location?, file?, line?, keyValues?}. The record's
// target is "webview", or "webview:" + location; file, line and keyValues are checked but
// not written. Answers null; a level outside 1 to 5 is refused before anything is logged.
Result<nlohmann::json> log_command(nlohmann::json const& args);

}
