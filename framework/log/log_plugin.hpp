#pragma once
// The logging plugin: sets up the application's log while the application is built and
// gives the page its `log` command.

#include "framework/plugins/plugin.hpp"

namespace ombrix::log {

class LogPlugin final : public framework::Plugin {
public:
    std::string_view name() const override { return "log"; }
    // Fails, and with it the build, when the log folder or file cannot be made.
    Result<void> initialize(framework::PluginContext& context) override;
};

}
