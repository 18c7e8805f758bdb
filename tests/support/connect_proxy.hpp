#pragma once
// A small HTTP CONNECT proxy for tests: it listens on an address of this host, answers each
// "CONNECT host:port" with "200 Connection established" and relays bytes both ways. It looks
// the host up in its own table of names (else takes it as an address), as a proxy with a
// name server of its own would, or asks this host's resolver after its table, as a proxy on
// this host would; it keeps the target of every tunnel it opened.

#include <atomic>
#include <map>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace ombrix::tests {

// The pieces of a proxy's tunnel, for this one and for proxies of other kinds in tests.
namespace proxy {

    // Whether fd has something to read before stop is set.
    inline bool wait_readable(int fd, std::atomic<bool> const& stop)
    {
        while (!stop) {
            pollfd entry { fd, POLLIN, 0 };
            if (::poll(&entry, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // A connected socket to host:port, or -1; with numeric the host must be an address.
    inline int connect_to(std::string const& host, std::string const& port, bool numeric)
    {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
            return -1;
        int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
        ::freeaddrinfo(list);
        return fd;
    }

    struct ConnectTarget {
        std::string target; // "host:port" as asked
        std::string host; // without an IPv6 address's brackets
        std::string port;
    };

    // The target of a request head "CONNECT host:port HTTP/1.1".
    inline ConnectTarget connect_target(std::string const& head)
    {
        auto const target = head.substr(8, head.find(' ', 8) - 8);
        auto const colon = target.rfind(':');
        auto host = target.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[')
            host = host.substr(1, host.size() - 2);
        return { target, host, target.substr(colon + 1) };
    }

    // The answer to a CONNECT, by whether the upstream was reached.
    inline std::string_view connect_answer(bool reached)
    {
        return reached ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    }

    // Relays bytes both ways until either end closes or stop is set, then closes both ends
    // (upstream -1: none was reached, and only the client is closed).
    inline void relay(int client, int upstream, std::atomic<bool> const& stop)
    {
        char buffer[16 * 1024];
        while (upstream >= 0 && !stop) {
            pollfd ends[2] = { { client, POLLIN, 0 }, { upstream, POLLIN, 0 } };
            if (::poll(ends, 2, 50) <= 0)
                continue;
            bool done = false;
            for (int i = 0; i < 2; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                auto const got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
                    done = true;
            }
            if (done)
                break;
        }
        if (upstream >= 0)
            ::close(upstream);
        ::close(client);
    }

}

enum class ProxyLookup { table, table_then_system };

class ConnectProxy {
public:
    // An IPv4 address to listen on; names: host -> address.
    ConnectProxy(std::string const& address, std::map<std::string, std::string> names, ProxyLookup lookup = ProxyLookup::table)
        : m_address(address)
        , m_names(std::move(names))
        , m_lookup(lookup)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound {};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        socklen_t length = sizeof bound;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0
            || ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return;
        m_port = ntohs(bound.sin_port);
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~ConnectProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (auto& tunnel : m_tunnels)
            tunnel.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    ConnectProxy(ConnectProxy const&) = delete;
    ConnectProxy& operator=(ConnectProxy const&) = delete;

    int port() const { return m_port; }
    std::string url() const { return fmt::format("http://{}:{}", m_address, m_port); }
    // "host:port" of each CONNECT it was asked, in order.
    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    bool wait_readable(int fd) const { return proxy::wait_readable(fd, m_stop); }

    void accept_loop()
    {
        while (wait_readable(m_listener)) {
            int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                m_tunnels.emplace_back([this, client] { tunnel(client); });
        }
    }

    int connect_to(std::string const& host, std::string const& port) const
    {
        auto const named = m_names.find(host);
        auto const address = named != m_names.end() ? named->second : host;
        return proxy::connect_to(address, port, named != m_names.end() || m_lookup == ProxyLookup::table);
    }

    void tunnel(int client)
    {
        std::string head;
        char buffer[16 * 1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && wait_readable(client)) {
            auto const got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // "CONNECT host:port HTTP/1.1"
        int upstream = -1;
        if (head.starts_with("CONNECT ")) {
            auto const asked = proxy::connect_target(head);
            {
                std::lock_guard lock(m_mutex);
                m_targets.push_back(asked.target);
            }
            upstream = connect_to(asked.host, asked.port);
        }
        auto const answer = proxy::connect_answer(upstream >= 0);
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        proxy::relay(client, upstream, m_stop);
    }

    std::string m_address;
    std::map<std::string, std::string> m_names;
    ProxyLookup m_lookup;
    int m_listener { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<std::thread> m_tunnels;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
};

}
