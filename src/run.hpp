#pragma once

#include "framework/app/app.hpp"
#include "framework/ipc/invoke.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ombrix {

// Becomes the running instance and returns only when the process is to end without a window.
int run(int argc, char** argv);

// The same start-up with another command table and an extra step after set-up; the
// end-to-end test build uses it to carry commands that the shipped program never has.
struct RunOptions {
    framework::CommandHandler invoke_handler;
    std::function<void(framework::App&)> after_setup;
    framework::EventDelivery event_delivery = framework::EventDelivery::Batched;
    // Changes the compiled configuration before the application is built.
    std::function<void(framework::AppConfig&)> configure;
    // More scripts for the page at document start, after the program's own.
    std::vector<std::string> page_scripts;
};
int run(int argc, char** argv, RunOptions options);

}
