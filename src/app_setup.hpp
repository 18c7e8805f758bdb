#pragma once
// The set-up hook: starts the single-instance listener, then brings storage up while the
// window's page loads, holding the page's commands until it is up.

#include "framework/app/app_handle.hpp"
#include "framework/ipc/invoke.hpp"
#include "platform/error.hpp"

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace ombrix {

// How long start-up waits for the server's catalogue, all endpoints together.
inline constexpr std::chrono::milliseconds catalogue_budget_at_start { 2000 };

// The catalogue synchronisation of a real start: the server's list or the built-in one,
// within catalogue_budget_at_start; a database error is logged, nothing else is.
asio::awaitable<void> sync_catalogue_at_start();

// A failure that ends start-up and the folder it concerns.
struct SetupFailure {
    std::string message;
    std::optional<std::filesystem::path> folder;
};

// The storage step of a real start: runs the storage steps (the catalogue synchronisation
// follows on its own, sync_catalogue_at_start); a database that could not be read and was
// set aside is logged and told to the page through app. A failed step is "failed to init
// <step>: <error>" with the database's folder.
asio::awaitable<std::expected<void, SetupFailure>> init_storage(framework::AppHandle app);

// The page's own commands, held from the first page until storage is up so that none reads
// a table start-up is still writing, then passed on in the order they came; those that
// read the catalogue (needs_catalogue) are held on until the start-up catalogue
// synchronisation has ended, so the first list the page gets is the new one. Plugin
// commands never come here. UI thread only.
class CommandGate {
public:
    explicit CommandGate(framework::CommandHandler inner, std::function<bool(std::string_view)> needs_catalogue = {});
    bool handle(framework::Invoke& call);
    // Storage is up.
    void open();
    // The start-up catalogue synchronisation has ended.
    void open_catalogue();

private:
    bool waits(framework::Invoke const& call) const;
    void pass_on(std::vector<framework::Invoke> held);

    framework::CommandHandler m_inner;
    std::function<bool(std::string_view)> m_needs_catalogue;
    bool m_open { false };
    bool m_catalogue_open { false };
    std::vector<framework::Invoke> m_held;
    std::vector<framework::Invoke> m_held_for_catalogue;
};

struct SetupSteps {
    // Gives the single-instance listener (serving since the port was bound) its handle, so
    // the command lines it holds reach the page; an error ends start-up with "failed to
    // spawn thread" and the error. None: no listener (tests, a lost socket).
    std::move_only_function<Result<void>(framework::AppHandle)> start_listener;
    // Run on the runtime while the page loads. None: nothing to bring up.
    std::move_only_function<asio::awaitable<std::expected<void, SetupFailure>>(framework::AppHandle)> init_storage;
    // On the UI thread once storage is up (opens the command gate).
    std::move_only_function<void()> ready;
    // Run on the runtime after ready: the start-up catalogue synchronisation. None: nothing.
    std::move_only_function<asio::awaitable<void>()> sync_catalogue;
    // On the UI thread once it has ended (opens the gate to the catalogue's commands).
    std::move_only_function<void()> catalogue_ready;
    // On the UI thread when a step fails; it ends the process. None: end_startup with the
    // product's name and status 1 (101 for the listener).
    std::function<void(SetupFailure const&, int status)> fail;
};

// Called once on the main thread, after the windows exist and before the event loop; it
// returns at once, storage coming up on the runtime. Always answers success: a failure ends
// the process instead, once it has been shown.
Result<void> app_setup(framework::AppHandle app, SetupSteps steps);

}
