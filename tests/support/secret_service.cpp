#include "tests/support/secret_service.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace ombrix::tests {

namespace {

std::string quoted(std::string const& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> run_lines(std::string const& script)
{
    std::FILE* pipe = ::popen(("/bin/sh -c " + quoted(script)).c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed");
    std::vector<std::string> lines;
    std::array<char, 1024> buffer {};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) {
        std::string line(buffer.data());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    if (::pclose(pipe) != 0)
        throw std::runtime_error("could not start a Secret Service: " + (lines.empty() ? script : lines.back()));
    return lines;
}

}

std::unique_ptr<SecretService> SecretService::start(std::filesystem::path const& folder)
{
    std::filesystem::create_directories(folder / "data");
    // The keyring daemon reads the login password from its standard input, creates the
    // login keyring with it when there is none, and unlocks it.
    std::string const script = "set -e\n"
                               "out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)\n"
                               "addr=$(printf '%s\\n' \"$out\" | sed -n 1p); bus=$(printf '%s\\n' \"$out\" | sed -n 2p)\n"
                               "export DBUS_SESSION_BUS_ADDRESS=\"$addr\"\n"
                               "export XDG_DATA_HOME="
        + quoted((folder / "data").string())
        + " HOME=" + quoted(folder.string())
        + "\n"
          "printf 'ombrix-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
          "keyring=$!\n"
          "i=0\n"
          "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
          "  i=$((i+1)); [ $i -lt 100 ] || { kill $keyring $bus; echo 'keyring did not start'; exit 1; }; sleep 0.1\n"
          "done\n"
          "echo \"$addr\"; echo \"$bus\"; echo \"$keyring\"\n";
    auto const lines = run_lines(script);
    if (lines.size() < 3)
        throw std::runtime_error("could not start a Secret Service");
    std::unique_ptr<SecretService> service(new SecretService());
    service->m_address = lines[lines.size() - 3];
    service->m_bus_pid = std::stoi(lines[lines.size() - 2]);
    service->m_keyring_pid = std::stoi(lines[lines.size() - 1]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service->m_address.c_str(), 1);
    return service;
}

namespace {

// Gone, or a zombie left for its new parent to reap.
bool has_ended(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto const close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}

SecretService::~SecretService()
{
    // Both were started by us and are known by their ids. They are not our children, so
    // their end is watched for: the keyring writes its folder until it has gone, and the
    // caller removes that folder next.
    for (int const pid : { m_keyring_pid, m_bus_pid }) {
        if (pid <= 0)
            continue;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500 && !has_ended(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}
