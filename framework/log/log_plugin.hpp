#pragma once
// The logging plugin: sets up the application's log while the application is built and
// gives the page its `log` command.

#include "framework/plugins/plugin.hpp"

namespace ombrix::log {

class LogPlugin final : public framework::Plugin {
public:
    std::string_view name() const override { return "log"; }
    // A log file that cannot be made leaves the log on standard output and tells the page.
    Result<void> initialize(framework::PluginContext& context) override;
};

}
