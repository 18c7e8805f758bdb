#pragma once
// Drives the real application under Xvfb through WebKitWebDriver, for end-to-end tests and
// benchmarks. Every wait has a time-out; stop() ends the driver's whole process group, since
// the web process can outlive a killed UI process.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::e2e {

struct AppOptions {
    // The program to drive; the test build of the application by default.
    std::filesystem::path binary;
    std::vector<std::string> args;
    // Added to the environment of the driver and the application.
    std::map<std::string, std::string> env;
    // XDG_DATA_HOME and XDG_CACHE_HOME live below it. Empty: a fresh folder, removed at the
    // end; given: kept, so that a second start sees what the first one stored.
    std::filesystem::path home;
    std::chrono::seconds start_timeout { 60 };
    // Off for a test that has another user's program hold the single-instance port.
    bool wait_for_free_instance_port { true };
    std::chrono::seconds script_timeout { 30 };
};

class AppSession {
public:
    // Starts the driver and the application and waits until the page has its channel.
    // Throws std::runtime_error when anything does not come up in time.
    static std::unique_ptr<AppSession> start(AppOptions options = {});
    ~AppSession();

    AppSession(AppSession const&) = delete;
    AppSession& operator=(AppSession const&) = delete;

    // Runs script in the page and returns its value.
    nlohmann::json execute(std::string_view script, nlohmann::json args = nlohmann::json::array());

    // Runs an async function body (await allowed) in the page and returns what it returns.
    // A rejection becomes a std::runtime_error carrying the rejection's text.
    nlohmann::json run_async(std::string_view body, nlohmann::json args = nlohmann::json::array());

    // Waits two animation frames, then saves a PNG under the build folder's e2e-screenshots.
    std::filesystem::path screenshot(std::string_view name);

    std::string url();

    // Later scripts run in the page's index-th frame, or again in the frame around it.
    void switch_to_frame(int index);
    void switch_to_parent_frame();

    // A user's click on the first element the CSS selector finds, as real input.
    void click(std::string_view selector);
    // A user's key presses, one after the other, to whatever has the focus: each UTF-8
    // character of keys is one key (WebDriver's codes, such as "\uE004" for Tab).
    // modifier, when given ("\uE008" for Shift), is held down around them.
    void press_keys(std::string_view keys, std::string_view modifier = {});
    std::filesystem::path const& home() const { return m_home; }

    // Ends the session and the processes; safe to call twice.
    void stop();

private:
    AppSession() = default;
    nlohmann::json request(std::string_view method, std::string const& path, nlohmann::json const* body,
        std::chrono::seconds timeout);

    int m_port = 0;
    int m_driver_pid = -1;
    // The process group every process of the session is in; led by its session bus when it
    // has one of its own, else by the driver.
    int m_group = 0;
    std::string m_session;
    std::filesystem::path m_home;
    bool m_owns_home = false;
    std::chrono::seconds m_script_timeout { 30 };
};

// This process's environment with the given entries set, as the block a spawn takes.
class Environment {
public:
    explicit Environment(std::map<std::string, std::string> const& set);
    Environment(Environment const&) = delete;
    Environment& operator=(Environment const&) = delete;
    char** block() { return m_block.data(); }

private:
    std::vector<std::string> m_lines;
    std::vector<char*> m_block;
};

// The folder for artefacts such as screenshots (inside the build folder).
std::filesystem::path artefact_dir();

// The program as it ships, without the test build's commands.
std::filesystem::path shipped_binary();

}
