#pragma once
// A private session bus with an unlocked keyring daemon for one test program: the sign-in
// store talks to a real Secret Service, never to the user's own, on any machine (root in
// CI included). start() points this process's DBUS_SESSION_BUS_ADDRESS at it, so children
// started afterwards use it too.

#include <filesystem>
#include <memory>
#include <string>

namespace ombrix::tests {

class SecretService {
public:
    // Throws std::runtime_error when the bus or the keyring does not come up in time.
    static std::unique_ptr<SecretService> start(std::filesystem::path const& folder);
    ~SecretService();

    SecretService(SecretService const&) = delete;
    SecretService& operator=(SecretService const&) = delete;

    std::string const& bus_address() const { return m_address; }

private:
    SecretService() = default;
    std::string m_address;
    int m_bus_pid { -1 };
    int m_keyring_pid { -1 };
};

}
