#pragma once
// One call from the page: a name, one argument object and a reply that answers it once.

#include "framework/app/app_handle.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace ombrix::framework {

// Exactly one answer per request. A Reply destroyed unanswered rejects, so a caller
// never waits forever. Safe to answer from any thread.
class Reply {
public:
    // ok == true: payload is compact JSON text; ok == false: payload is the failure text.
    using Sink = std::move_only_function<void(bool ok, std::string payload)>;

    Reply() = default;
    explicit Reply(Sink sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    ~Reply();

    void resolve(nlohmann::json const& value);
    void resolve_json_text(std::string json_text);
    void reject(std::string message);

    bool answered() const { return !m_sink; }

private:
    Sink m_sink;
};

struct Invoke {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    // The caller sent a raw byte body instead of a JSON argument object.
    bool raw_body = false;
    Reply reply;
    AppHandle app;
};

// Handles the application's own commands; false means "not mine" (the framework then
// answers "Command X not found") and leaves the call untouched.
using CommandHandler = std::function<bool(Invoke&)>;

}
