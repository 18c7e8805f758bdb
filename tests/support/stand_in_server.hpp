#pragma once
// Starts the loopback stand-in of the maker's server for one test and ends it afterwards.
// Every wait is bounded; the destructor kills the process if it has not ended.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix::tests {

// Set in a run that cannot reach the build folder (the run as "nobody"): the stand-in's
// program is then this copy.
inline constexpr char const* stand_in_program_variable = "OMBRIX_TEST_STAND_IN";

// The stand-in's program: the copy the variable names, else the one in the build folder.
std::string stand_in_program();

class StandInServer {
public:
    struct Options {
        // Both given: the server speaks https with this certificate.
        std::string tls_cert {};
        std::string tls_key {};
        std::chrono::seconds timeout { 10 };
    };
    // Throws std::runtime_error when the server does not say its port in time.
    static std::unique_ptr<StandInServer> start() { return start(Options {}); }
    static std::unique_ptr<StandInServer> start(Options const& options);
    ~StandInServer();

    StandInServer(StandInServer const&) = delete;
    StandInServer& operator=(StandInServer const&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" ("https" with a certificate)
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Posts switches to a family (see tools/stand_in); throws when they are refused.
    void control(std::string_view family, nlohmann::json const& switches);
    // Every family back to its fresh state, the request log emptied.
    void reset();
    // The requests seen since the start or the last reset.
    nlohmann::json requests();
    // A family's own view of its state (GET /__control/<family>/state).
    nlohmann::json state(std::string_view family);

    // Ends the server (SIGTERM, then SIGKILL after a grace period); safe to call twice.
    void stop();

private:
    StandInServer() = default;
    nlohmann::json post(std::string const& path, nlohmann::json const& body);
    nlohmann::json get(std::string const& path);

    int m_pid { -1 };
    bool m_tls { false };
    int m_port { 0 };
};

}
