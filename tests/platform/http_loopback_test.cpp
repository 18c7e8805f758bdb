// No connection reaches this host for a URL of remote origin, whatever its spelling or the
// address its name leads to, counted where it would arrive: at a listener on every local
// address. The names come from a hosts file of the test's own, in mount and network
// namespaces of its own (the test binary runs itself again inside them).

#include "platform/http_client.hpp"
#include "platform/url.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificate.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ombrix;

// Set to 1 by run_inside for the nested run. Each test reads it to tell which side it is on:
// unset, it builds the namespaces and starts itself again; set, it does the real work. Without it
// the nested run would start yet another one.
constexpr char const* inside_marker = "OMBRIX_TEST_OWN_HOSTS_FILE";

// Every name leads here but far.test, the remote host; mixed.test leads to both.
constexpr std::string_view hosts_file = "127.0.0.1 localhost\n"
                                        "::1 localhost\n"
                                        "192.0.2.1 far.test\n"
                                        "127.0.0.1 v4.test\n"
                                        "127.9.9.9 v4-other.test\n"
                                        "::1 v6.test\n"
                                        "::ffff:127.0.0.1 mapped.test\n"
                                        "0.0.0.0 zero.test\n"
                                        "127.0.0.1 both.test\n"
                                        "::1 both.test\n"
                                        "192.0.2.1 mixed.test\n"
                                        "127.0.0.1 mixed.test\n";

// These hosts look remote as text and turn out to be local only once the hosts file has been read,
// so a check on the spelling alone lets them through. The capitals and the final dot test that
// such variants are treated as the same name.
std::vector<std::string> const named_here { "v4.test", "V4.TEST", "v4.test.", "v4-other.test", "v6.test", "mapped.test", "zero.test", "both.test",
    "mixed.test" };

std::vector<std::string> const spelled_here { "127.0.0.1", "127.0.0.2", "127.9.9.9", "127.255.255.254", "127.1", "127.0.1", "2130706433",
    "0x7f000001", "0x7f.0.0.1", "0177.0.0.1", "017700000001", "127.000.000.001", "0", "0.0.0.0", "0x0", "localhost", "LOCALHOST",
    "localhost.", "api.localhost", "Api.LocalHost.", "ｌｏｃａｌｈｏｓｔ", "[::1]", "[0:0:0:0:0:0:0:1]", "[::]", "[::ffff:127.0.0.1]",
    "[::ffff:7f00:1]", "[0:0:0:0:0:ffff:7f00:1]", "[::127.0.0.1]", "[::ffff:127.9.9.9]", "[::ffff:0.0.0.0]" };

// A listener on one port of every local address, IPv4 and IPv6, counting each connection
// that arrives at a loopback address. It answers a plain http request with "reached". Its
// own probe connections (settle) are not counted: once one is accepted, every connection
// made before it was, so a count read then is complete.
class CountingListener {
public:
    CountingListener()
    {
        // Port 0 lets the kernel choose. listener() stores the choice in m_port, and the IPv6
        // socket then asks for that same number, so one URL port covers both families. The order
        // of the two calls therefore matters. The thread starts only when both sockets listen,
        // which is what ready() reports.
        m_v4 = listener(AF_INET, 0);
        if (m_v4 >= 0)
            m_v6 = listener(AF_INET6, m_port);
        if (m_v4 >= 0 && m_v6 >= 0)
            m_thread = std::thread([this] { serve(); });
    }
    ~CountingListener()
    {
        // The flag is set first, then the thread is joined, and only then are the sockets closed,
        // since serve() polls them until it returns. The join can take a while if the thread is in
        // answer(), waiting for a client that has gone silent.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : { m_v4, m_v6 }) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    CountingListener(CountingListener const&) = delete;
    CountingListener& operator=(CountingListener const&) = delete;

    // The thread is started last in the constructor, so a joinable thread means that both sockets
    // were bound and are listening.
    bool ready() const { return m_thread.joinable(); }
    int port() const { return m_port; }

    // The loopback connections so far, every one made before this call included.
    int settle()
    {
        // Two probes are needed because the two sockets have separate accept queues: an IPv4 probe
        // says nothing about connections still waiting on the IPv6 side. The result is -1 when a
        // probe cannot be made or is not accepted in time, so a comparison with an expected count
        // fails instead of passing on an incomplete number.
        std::vector<std::uint16_t> probes;
        std::vector<int> fds;
        for (auto const* address : { "127.0.0.1", "::1" }) {
            int const fd = probe(address);
            if (fd < 0)
                return -1;
            fds.push_back(fd);
            sockaddr_storage self {};
            socklen_t length = sizeof self;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
            // The port the kernel gave the probe is how take() recognises it, so it is read back
            // from the socket here and looked for in m_probes_seen.
            probes.push_back(port_of(self));
        }
        std::unique_lock lock(m_mutex);
        // The bound has to outlast the serving thread's other work. That thread handles one
        // connection at a time and may spend ten seconds in answer() on a client that sends
        // nothing before it comes to the probes.
        bool const seen = m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::ranges::all_of(probes, [&](auto port) { return m_probes_seen.contains(port); });
        });
        for (int fd : fds)
            ::close(fd);
        // The lock is still held here, so the count is read in the same state in which the probes
        // were found.
        return seen ? m_loopback : -1;
    }

private:
    // Opens a listening socket on the wildcard address of one family and returns its descriptor,
    // or -1. On success m_port holds the port in use, also when the caller passed 0.
    int listener(int family, int port)
    {
        int const fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int const on = 1;
        sockaddr_storage address {};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4 = { .sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)), .sin_addr = { htonl(INADDR_ANY) }, .sin_zero = {} };
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(port));
            v6.sin6_addr = in6addr_any;
            length = sizeof v6;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return -1;
        // After getsockname the address holds the real port, which for the first call is the one
        // the kernel picked.
        m_port = port_of(address);
        return fd;
    }

    // Connected from a port registered before the connection exists.
    int probe(char const* address)
    {
        bool const v6 = std::string_view(address) == "::1";
        int const fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage from {}, to {};
        socklen_t length = 0;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(from);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(from);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
        }
        // Copied before bind, so the destination gets the family and loopback address of the
        // source, and only its port has to be filled in.
        to = from;
        if (v6)
            reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(static_cast<std::uint16_t>(m_port));
        else
            reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<std::uint16_t>(m_port));
        socklen_t bound_length = length;
        // Binding to port 0 before connecting makes the kernel assign the source port now, so that
        // it can be read and registered while no connection exists yet.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &bound_length) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        {
            // This must come before connect. The serving thread can accept the connection the
            // moment it is made, and with the port not yet in m_probes it would count the probe as
            // a request that reached this host.
            std::lock_guard lock(m_mutex);
            m_probes.insert(port_of(from));
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Both address families keep the port in network byte order but in different structures, so
    // the family recorded in the address picks the one to read.
    static std::uint16_t port_of(sockaddr_storage const& address)
    {
        return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in const&>(address).sin_port
                                                  : reinterpret_cast<sockaddr_in6 const&>(address).sin6_port);
    }

    static std::string address_text(sockaddr_storage const& address)
    {
        char text[INET6_ADDRSTRLEN] = {};
        void const* raw = address.ss_family == AF_INET ? static_cast<void const*>(&reinterpret_cast<sockaddr_in const&>(address).sin_addr)
                                                       : static_cast<void const*>(&reinterpret_cast<sockaddr_in6 const&>(address).sin6_addr);
        return ::inet_ntop(address.ss_family, raw, text, sizeof text) ? text : "";
    }

    // Runs on m_thread. The 50 ms limit on poll is what lets the loop notice m_stop when nothing
    // arrives. After a timeout or an error the loop goes back to that check.
    void serve()
    {
        while (!m_stop) {
            pollfd ends[2] = { { m_v4, POLLIN, 0 }, { m_v6, POLLIN, 0 } };
            if (::poll(ends, 2, 50) <= 0)
                continue;
            for (auto const& end : ends) {
                if (end.revents & POLLIN)
                    take(end.fd);
            }
        }
    }

    void take(int listener)
    {
        sockaddr_storage peer {}, self {};
        socklen_t peer_length = sizeof peer, self_length = sizeof self;
        int const fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_length);
        // What counts is the local end, the address the client aimed at, not where it came from.
        // The socket listens on the wildcard, so getsockname on the accepted descriptor is the way
        // to learn it.
        bool const here = platform::is_loopback_address(address_text(self));
        {
            std::lock_guard lock(m_mutex);
            // Erasing the port uses the registration up, so a later connection that happens to
            // come from the same port is counted as an ordinary one.
            if (here && m_probes.erase(port_of(peer))) {
                m_probes_seen.insert(port_of(peer));
                m_changed.notify_all();
                ::close(fd);
                return;
            }
            // Counted before the reply is sent, so a client that has read "reached" is already in
            // the total. An arrival that never sends a full request, such as a TLS handshake, is
            // counted as well.
            if (here)
                ++m_loopback;
        }
        if (here)
            answer(fd);
        ::close(fd);
    }

    // Waits for the head of a request, within a bound that only a faulty client reaches.
    static void answer(int fd)
    {
        // The loop ends at the blank line that closes a request head. A TLS client sends no such
        // line, so the connection ends when that client hangs up or stays silent for ten seconds.
        // The size limit stops a client that keeps sending.
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd entry { fd, POLLIN, 0 };
            if (::poll(&entry, 1, 10'000) <= 0)
                return;
            auto const got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        std::string_view const reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nreached";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_v4 { -1 }, m_v6 { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Ports of probes that are registered but not yet accepted, and ports of probes that were.
    // take() moves a port from the first to the second, and m_mutex guards both along with
    // m_loopback.
    std::set<std::uint16_t> m_probes, m_probes_seen;
    int m_loopback { 0 };
};

// The remote host far.test (192.0.2.1): /hello answers, /to?url=U redirects to U.
struct FarHost {
    // Needs cert.pem and key.pem in the folder already, so make_certificate has to run first. The
    // same certificate file serves the clients as their ca_file, which is why its path is kept.
    explicit FarHost(std::filesystem::path const& folder)
        : cert((folder / "cert.pem").string())
        , server(cert.c_str(), (folder / "key.pem").c_str())
    {
        server.Get("/hello", [](httplib::Request const&, httplib::Response& response) { response.set_content("far", "text/plain"); });
        // The parameter arrives already decoded, so the target goes into the Location header
        // exactly as the test wrote it. The test must encode it when building the URL, or
        // characters in the target could be taken as part of the outer query.
        server.Get("/to", [](httplib::Request const& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("url"), 302);
        });
        port = server.bind_to_any_port("192.0.2.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~FarHost()
    {
        // The accept loop has to be stopped before the join, which would otherwise wait for good.
        // The server is destroyed after this body, when the thread no longer uses it.
        server.stop();
        thread.join();
    }
    std::string url(std::string_view path) const { return fmt::format("https://far.test:{}{}", port, path); }

    // Declared before the server because members are initialised in this order and the server is
    // built from this path.
    std::string cert;
    httplib::SSLServer server;
    int port { 0 };
    std::thread thread;
};

// A name server on 127.0.0.1:53 for the names below rebind.test, each answer living for no
// time: the first question for a name's IPv4 address gets the remote 192.0.2.1, every later
// one 127.0.0.1. It knows no IPv6 address and no other name.
class RebindingNameServer {
public:
    RebindingNameServer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address { .sin_family = AF_INET, .sin_port = htons(53), .sin_addr = { htonl(INADDR_LOOPBACK) }, .sin_zero = {} };
        // Port 53 is free here because the network namespace is the test's own. If the socket or
        // the bind fails, no thread starts and ready() is false.
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            m_thread = std::thread([this] { serve(); });
    }
    ~RebindingNameServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RebindingNameServer(RebindingNameServer const&) = delete;
    RebindingNameServer& operator=(RebindingNameServer const&) = delete;

    bool ready() const { return m_thread.joinable(); }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd entry { m_fd, POLLIN, 0 };
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            unsigned char query[512];
            sockaddr_storage peer {};
            socklen_t length = sizeof peer;
            auto const got = ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            // Twelve bytes is the fixed size of a DNS header. The test also drops a failed
            // receive, which returns -1.
            if (got < 12)
                continue;
            // The one question: labels, then type and class.
            std::string name;
            // Rebuilds the dotted name from labels that each carry a length byte in front. For
            // r1.rebind.test the position goes from 12 to 15, 22 and 27, where the zero byte ends
            // the name. A final dot in a URL has no trace in this form, so r12.rebind.test. is
            // asked for as r12.rebind.test.
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(got) && query[at] != 0) {
                std::size_t const label = query[at];
                if (at + 1 + label >= static_cast<std::size_t>(got))
                    break;
                if (!name.empty())
                    name += '.';
                // Lower case makes the spellings of a name share one entry in m_asked, so
                // R11.Rebind.TEST followed by r11.rebind.test counts as a first and a second
                // question.
                for (std::size_t i = 0; i < label; ++i)
                    name += static_cast<char>(std::tolower(query[at + 1 + i]));
                at += 1 + label;
            }
            // Skips the closing zero byte, two bytes of type and two of class. In the example
            // above the question ends at 27 + 5 = 32.
            std::size_t const question_end = at + 5;
            if (question_end > static_cast<std::size_t>(got))
                continue;
            int const type = query[at + 1] << 8 | query[at + 2];
            bool const ours = name.ends_with(".rebind.test");
            // The reply starts as a copy of the header and question, which keeps the query's id in
            // the first two bytes so that the resolver can match the two. Anything the query
            // carried after the question is cut off.
            std::string reply(reinterpret_cast<char const*>(query), question_end);
            reply[2] = static_cast<char>(0x84 | (query[2] & 0x01)); // an authoritative answer; recursion as asked
            reply[3] = static_cast<char>(ours ? 0x00 : 0x03); // else: no such name
            reply[4] = 0, reply[5] = 1;
            // One answer for an IPv4 question about a known name, otherwise none. An IPv6 question
            // for such a name gets an empty reply without an error, because "no such name" would
            // deny the name altogether.
            reply[6] = 0, reply[7] = ours && type == 1 ? 1 : 0;
            // The authority and additional counts are cleared, since a query may announce an extra
            // record that the copy no longer contains.
            std::fill(reply.begin() + 8, reply.begin() + 12, '\0');
            if (ours && type == 1) {
                // Counted per name and only for IPv4 questions, so an IPv6 question sent alongside
                // does not use up the first, remote answer.
                bool const first = m_asked[name]++ == 0;
                // C0 0C points back to the name at offset 12. After it come type 1, class 1, four
                // zero bytes of time to live and the length 4 of the address appended next. With
                // no time to live, a resolver has no ground to reuse the first answer.
                unsigned char const answer[] = { 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4 };
                reply.append(reinterpret_cast<char const*>(answer), sizeof answer);
                unsigned char const remote[] = { 192, 0, 2, 1 }, here[] = { 127, 0, 0, 1 };
                reply.append(reinterpret_cast<char const*>(first ? remote : here), 4);
            }
            (void)::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }

    int m_fd { -1 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    // Only the serving thread touches this map, so it has no lock.
    std::map<std::string, int> m_asked;
};

// A proxy on 127.0.0.1:port that speaks CONNECT, SOCKS5 and SOCKS4(a) on the one port, as the
// first byte of a connection says, looking a name up as this host does. It keeps the target it
// was asked for each time, and counts every connection it accepts: a tunnel it opened to
// itself, and a connection that is no proxy request at all, arrive as connections too.
class ProxyListener {
public:
    explicit ProxyListener(int port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int const on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address { .sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)), .sin_addr = { htonl(INADDR_LOOPBACK) },
            .sin_zero = {} };
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_listener, 64) == 0)
            m_thread = std::thread([this] { accept_loop(); });
        m_port = port;
    }
    ~ProxyListener()
    {
        // The accept thread is joined before the workers because it is the one that adds to
        // m_workers. After that join the list no longer changes and can be walked without a lock.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (auto& worker : m_workers)
            worker.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    ProxyListener(ProxyListener const&) = delete;
    ProxyListener& operator=(ProxyListener const&) = delete;

    bool ready() const { return m_thread.joinable(); }

    // "kind host:port" of each request, in order.
    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

    // The connections accepted so far, every one made before this call included: a probe
    // made now is accepted after them.
    int settle()
    {
        // The probe has its own loopback port, which accept_loop() compares with the peer's. There
        // is one accept queue here, so one probe is enough. The result is -1 if the probe cannot
        // be made or is not seen within the time.
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from { .sin_family = AF_INET, .sin_port = 0, .sin_addr = { htonl(INADDR_LOOPBACK) }, .sin_zero = {} };
        socklen_t length = sizeof from;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        {
            // Registered before connect, for otherwise the accept thread could take the probe for
            // a real arrival. The seen flag is cleared as well, or a second call would be
            // satisfied by the probe of the first.
            std::lock_guard lock(m_mutex);
            m_probe = ntohs(from.sin_port);
            m_probe_seen = false;
        }
        sockaddr_in to = from;
        to.sin_port = htons(static_cast<std::uint16_t>(m_port));
        bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        std::unique_lock lock(m_mutex);
        bool const seen = connected && m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_probe_seen; });
        ::close(fd);
        return seen ? m_accepted : -1;
    }

private:
    bool wait_readable(int fd) const { return tests::proxy::wait_readable(fd, m_stop); }

    // Appends exactly the given number of bytes to what is already there. A size of 0 succeeds at
    // once, which a SOCKS greeting that lists no methods relies on. It is false when the peer
    // closes, the receive fails or the wait ends early, and the bytes read until then remain in
    // the string.
    bool read_exact(int fd, std::size_t size, std::string& out) const
    {
        char buffer[512];
        while (size > 0 && wait_readable(fd)) {
            auto const got = ::recv(fd, buffer, std::min(size, sizeof buffer), 0);
            if (got <= 0)
                return false;
            out.append(buffer, static_cast<std::size_t>(got));
            size -= static_cast<std::size_t>(got);
        }
        return size == 0;
    }

    // Reads a byte at a time so that nothing after the terminator is taken from the socket: in
    // SOCKS4a a second string follows the first. The terminator is consumed but not stored.
    bool read_until_nul(int fd, std::string& out) const
    {
        std::string one;
        while (read_exact(fd, 1, one)) {
            // Built with an explicit length, because the literal "\0" would turn into an empty
            // string and match nothing that was read.
            if (one == std::string(1, '\0'))
                return true;
            out += one;
            one.clear();
        }
        return false;
    }

    void accept_loop()
    {
        while (wait_readable(m_listener)) {
            sockaddr_in peer {};
            socklen_t length = sizeof peer;
            int const client = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            {
                std::lock_guard lock(m_mutex);
                // A probe is closed uncounted and handed to no worker. Clearing m_probe means that
                // a later connection from the same port is treated as a real one.
                if (m_probe && ntohs(peer.sin_port) == *m_probe) {
                    m_probe.reset();
                    m_probe_seen = true;
                    m_changed.notify_all();
                    ::close(client);
                    continue;
                }
                // Counted at accept, before anything is read, so that a connection which sends
                // nothing or speaks no proxy protocol still shows up in the total.
                ++m_accepted;
            }
            m_workers.emplace_back([this, client] { serve(client); });
        }
    }

    // Turns two bytes in network order into decimal text: 0x01 0xBB gives 1 * 256 + 187 = 443. The
    // casts matter because a plain char of 0xBB may be negative and would spoil the result.
    static std::string port_text(std::string_view two)
    {
        return std::to_string(static_cast<unsigned char>(two[0]) << 8 | static_cast<unsigned char>(two[1]));
    }

    void record(std::string target)
    {
        std::lock_guard lock(m_mutex);
        m_targets.push_back(std::move(target));
    }

    static int connect_to(std::string const& host, std::string const& port) { return tests::proxy::connect_to(host, port, false); }

    // Handles one client on its own worker thread. The first byte selects the protocol: 5 or 4 is
    // a SOCKS version, and C begins CONNECT. The target is recorded before it is connected to and
    // before the client gets its answer, so once a client sees a tunnel open, targets() already
    // lists it.
    void serve(int client)
    {
        std::string first;
        int upstream = -1;
        if (!read_exact(client, 1, first)) {
            record("nothing");
        } else if (first[0] == 5) {
            // Greeting: version, methods; then version, command, reserved, address, port.
            std::string head;
            // The byte after the version says how many method bytes follow. They are read but not
            // examined, and the reply picks method 0, no authentication.
            if (read_exact(client, 1, head) && read_exact(client, static_cast<unsigned char>(head[0]), head)) {
                (void)::send(client, "\x05\x00", 2, MSG_NOSIGNAL);
                std::string request, host;
                if (read_exact(client, 4, request)) {
                    auto const kind = request[3];
                    std::string raw;
                    // The address type decides the form: 1 is four bytes of IPv4, 3 a length byte
                    // and a name, 4 sixteen bytes of IPv6. The branch for a name has an empty body
                    // because its condition already reads the name into host. Any other type or a
                    // short read leaves host empty, and the request is refused without being
                    // recorded.
                    if (kind == 1 && read_exact(client, 4, raw)) {
                        char text[INET_ADDRSTRLEN] = {};
                        ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
                        host = text;
                    } else if (kind == 3 && read_exact(client, 1, raw) && read_exact(client, static_cast<unsigned char>(raw[0]), host)) {
                    } else if (kind == 4 && read_exact(client, 16, raw)) {
                        char text[INET6_ADDRSTRLEN] = {};
                        ::inet_ntop(AF_INET6, raw.data(), text, sizeof text);
                        host = text;
                    }
                    std::string port;
                    if (!host.empty() && read_exact(client, 2, port)) {
                        record(fmt::format("socks5 {}:{}", host, port_text(port)));
                        upstream = connect_to(host, port_text(port));
                    }
                }
                // The length is given because the answers contain zero bytes, at which a plain
                // literal would be cut short. The second byte is 0 for success and 5 for a refused
                // connection.
                std::string_view const answer = upstream >= 0 ? std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)
                                                              : std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
                (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        } else if (first[0] == 4) {
            // Command, port, address, user id; an address 0.0.0.x is followed by the name.
            std::string request, user, host;
            if (read_exact(client, 7, request) && read_until_nul(client, user)) {
                // The seven bytes are the command, two of port and four of address, so the address
                // starts at offset 3. The view as unsigned char prints 192 as 192 and not as a
                // negative number.
                auto const* raw = reinterpret_cast<unsigned char const*>(request.data() + 3);
                if (raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && raw[3] != 0)
                    read_until_nul(client, host);
                else
                    host = fmt::format("{}.{}.{}.{}", raw[0], raw[1], raw[2], raw[3]);
                auto const port = port_text(request.substr(1, 2));
                record(fmt::format("socks4 {}:{}", host, port));
                upstream = connect_to(host, port);
            }
            std::string_view const answer = upstream >= 0 ? std::string_view("\x00\x5A\x00\x00\x00\x00\x00\x00", 8)
                                                          : std::string_view("\x00\x5B\x00\x00\x00\x00\x00\x00", 8);
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        } else if (first[0] == 'C') {
            // The byte that chose this branch is put back in front, so the parser sees the whole
            // request line. The rest is read byte by byte, because whatever follows the blank line
            // already belongs to the tunnel.
            std::string head = first;
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && read_exact(client, 1, head)) {
            }
            auto const asked = tests::proxy::connect_target(head);
            record("connect " + asked.target);
            upstream = connect_to(asked.host, asked.port);
            auto const answer = tests::proxy::connect_answer(upstream >= 0);
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        } else {
            // A client that connects straight to this port and starts TLS ends up here, since a
            // handshake begins with the byte 0x16. This is the mark a hop past the proxy leaves
            // when it follows the changed answer.
            record("no proxy request");
        }
        // Every branch comes to this call, with upstream still -1 where no connection to the
        // target was opened.
        tests::proxy::relay(client, upstream, m_stop);
    }

    int m_listener { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<std::thread> m_workers;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // The source port of the probe under way, empty when there is none. m_mutex guards it together
    // with the seen flag, the count and the targets.
    std::optional<std::uint16_t> m_probe;
    bool m_probe_seen { false };
    int m_accepted { 0 };
    std::vector<std::string> m_targets;
};

// The status stays -1 when the command could not be started or was ended by a signal, so a
// comparison with 0 covers those cases too.
struct Outcome {
    int status { -1 };
    std::string output;
};

// Runs a shell command and collects its error output with its normal output, so that a failing
// nested test can be shown whole. Reading to the end before pclose keeps the child from blocking
// on a full pipe.
Outcome run(std::string const& command)
{
    Outcome outcome;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return outcome;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        outcome.output.append(buffer, n);
    int const status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Runs this one test again in mount and network namespaces of its own, with the hosts file
// above in place of the machine's, a name server of the test's own on 127.0.0.1 asked after
// it, and 192.0.2.1 on the loopback interface. The reason when they cannot be made here.
std::optional<std::string> run_inside(tests::TempDir const& dir)
{
    if (::geteuid() != 0)
        return "making the namespaces needs root";
    // All three files are needed: nsswitch.conf makes the resolver read the hosts file first and
    // then ask DNS, whatever the machine is set up to use. With attempts:1 an unanswered question
    // is not repeated, as the name server would count a repeat as a later question and give it
    // 127.0.0.1.
    tests::write_bytes(dir / "hosts", std::string(hosts_file));
    tests::write_bytes(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    tests::write_bytes(dir / "nsswitch.conf", "hosts: files dns\n");
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The word after the script becomes $0, the folder with the three files, and what is appended
    // to the string becomes "$@", the command to run. Private propagation keeps the bind mounts
    // out of the machine's own view. A new network namespace starts with its loopback interface
    // down, so it is brought up before the address is added.
    auto const prepare = fmt::format("unshare --mount --net --propagation private -- /bin/sh -c "
                                     "'mount --bind \"$0/hosts\" /etc/hosts && mount --bind \"$0/resolv.conf\" /etc/resolv.conf "
                                     "&& mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf "
                                     "&& ip link set lo up && ip addr add 192.0.2.1/32 dev lo && exec \"$@\"' '{}'",
        dir.path().string());
    // Tried first with a command that does nothing, to tell a machine that forbids namespaces,
    // where the test is skipped, from a nested test that really fails.
    if (auto const probe = run(prepare + " true"); probe.status != 0)
        return "no mount and network namespaces of our own here: " + probe.output;
    // /proc/<pid>/exe names the running test binary whatever the working directory or the way it
    // was started. The filter selects just the calling test.
    auto const inner = run(fmt::format("env {}=1 {} /proc/{}/exe --gtest_filter={}.{}", inside_marker, prepare, ::getpid(),
        test->test_suite_name(), test->name()));
    // A failure inside is reported here as a failure of the outer test. The function still returns
    // no reason, so the caller does not mark the test as skipped.
    EXPECT_EQ(inner.status, 0) << inner.output;
    // The exit status alone is not enough: a run in which the filter matches nothing, or the test
    // is skipped, also exits with 0.
    EXPECT_THAT(inner.output, testing::HasSubstr("[  PASSED  ] 1 test")) << inner.output;
    return std::nullopt;
}

// Text for failure messages: the status and body of a reply, or the message of the error.
std::string trace_of(Result<platform::HttpResponse> const& got)
{
    return got ? fmt::format("answered {}: {}", got->head.status, got->body) : got.error().message;
}

TEST(LoopbackByAddress, NoConnectionReachesThisHostForAUrlOfRemoteOrigin)
{
    if (!std::getenv(inside_marker)) {
        tests::TempDir const dir { "ombrix-own-hosts" };
        if (auto const skipped = run_inside(dir))
            GTEST_SKIP() << *skipped;
        return;
    }

    tests::TempDir const dir { "ombrix-own-hosts-inside" };
    // The certificate names far.test only, so a TLS connection under another name could not pass
    // for the remote host.
    ASSERT_TRUE(tests::make_certificate(dir.path(), "DNS:far.test"));
    FarHost const far(dir.path());
    ASSERT_GT(far.port, 0);
    CountingListener here;
    ASSERT_TRUE(here.ready());
    // Makes a new client for each request, so no connection or looked-up address is carried from
    // one row to the next through a shared client.
    auto const get = [&](platform::Url url) {
        return platform::HttpClient::create({ .ca_file = far.cert }).value().request({ .url = std::move(url),
            .connect_timeout = std::chrono::seconds(10),
            .total_timeout = std::chrono::seconds(30) });
    };
    // A check of the setup: with no remote answer, the refusals below could just as well come from
    // a broken network. Its origin is also needed later, as the remote origin that named_by() is
    // given.
    auto const reply = get(platform::Url::own(far.url("/hello")));
    ASSERT_TRUE(reply && reply->body == "far") << trace_of(reply);
    ASSERT_FALSE(reply->origin.loopback());

    // Proxies that would carry a request here if asked: they look names up as this host does.
    tests::ConnectProxy on_loopback("127.0.0.1", {}, tests::ProxyLookup::table_then_system),
        on_remote("192.0.2.1", {}, tests::ProxyLookup::table_then_system);
    ASSERT_GT(on_loopback.port(), 0);
    ASSERT_GT(on_remote.port(), 0);
    // Variables inherited from the outer run would change which proxy is used. They stay cleared
    // until the test ends, and ALL_PROXY is set on top for the rows that want a proxy.
    std::vector<std::unique_ptr<tests::ScopedEnv>> cleared;
    for (auto const* name : { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "no_proxy", "NO_PROXY" })
        cleared.push_back(std::make_unique<tests::ScopedEnv>(name, std::nullopt));

    // The ways a target comes to the client: as the program's own URL, as a URL named by the
    // remote host's reply, or as the Location of a redirect from that host.
    enum class Road { own, named_by_reply, redirect };
    std::vector<std::pair<std::string, Road>> rows;
    // The own road is left out for these, since a program may name its own loopback address
    // outright. The last part of the test shows that it works.
    for (auto const& host : spelled_here) {
        rows.emplace_back(host, Road::named_by_reply);
        rows.emplace_back(host, Road::redirect);
    }
    // A name says nothing: even the program's own URL with one keeps to the remote rule.
    for (auto const& host : named_here) {
        for (auto const road : { Road::own, Road::named_by_reply, Road::redirect })
            rows.emplace_back(host, road);
    }

    int requests = 0;
    // The empty string stands for no proxy. The other two place the proxy on a loopback and on a
    // remote address, and both would open a tunnel to this host if asked.
    for (std::string const& proxy : { std::string(), on_loopback.url(), on_remote.url() }) {
        std::optional<tests::ScopedEnv> proxied;
        if (!proxy.empty())
            proxied.emplace("ALL_PROXY", proxy);
        // Through the proxy the remote host is still reached.
        auto const through = get(platform::Url::own(far.url("/hello")));
        EXPECT_TRUE(through && through->body == "far") << proxy << ": " << trace_of(through);
        for (auto const& [host, road] : rows) {
            for (auto const* scheme : { "https", "http" }) {
                auto const target = fmt::format("{}://{}:{}/count", scheme, host, here.port());
                SCOPED_TRACE(fmt::format("{} road {} proxy '{}'", target, static_cast<int>(road), proxy));
                // On the redirect road the first request goes to far.test, and the target appears
                // only in its reply, so the rule has to be applied again at the second hop.
                auto const url = road == Road::own ? platform::Url::own(target)
                    : road == Road::named_by_reply ? platform::Url::named_by(reply->origin, target)
                                                   : platform::Url::own(far.url("/to?url=" + httplib::detail::encode_query_param(target)));
                auto const got = get(url);
                ++requests;
                EXPECT_FALSE(got && got->body == "reached") << trace_of(got);
                // mixed.test may fail on its remote address instead; glibc's hosts file does
                // not answer a name written with its final dot, which then leads nowhere.
                if (host != "mixed.test" && host != "v4.test.") {
                    // Accepting just these messages shows that the client refused by rule. A
                    // failed connection or handshake would give a different text, although it too
                    // would deliver no body.
                    ASSERT_FALSE(got.has_value()) << trace_of(got);
                    EXPECT_THAT(got.error().message, testing::AnyOf(testing::StartsWith("a request to a remote host may not lead to a loopback"),
                                                         testing::StartsWith("plain http is allowed only to a loopback host"),
                                                         testing::StartsWith("invalid URL"), testing::StartsWith("invalid redirect location")));
                }
                // Checked after each request, so that the trace names the row at fault. Since
                // settle() gives -1 when its probes fail, an incomplete count does not pass as 0.
                ASSERT_EQ(here.settle(), 0);
            }
        }
    }
    // Shows that the loops really ran: 30 spelled hosts on 2 roads and 9 names on 3 make 87 rows,
    // and with 2 schemes and 3 proxy settings that is 522 requests.
    EXPECT_EQ(requests, 3 * static_cast<int>(rows.size()) * 2);

    // The program's own loopback URLs, and what a loopback reply names, are still served,
    // directly, with a proxy in the environment too.
    tests::ScopedEnv const proxied("ALL_PROXY", on_loopback.url());
    // Taken before the loop, so that an unchanged number afterwards proves the loopback requests
    // went past the proxy.
    auto const tunnels = on_loopback.targets().size();
    int served = 0;
    for (auto const* host : { "127.0.0.1", "127.9.9.9", "localhost", "[::1]", "[::ffff:127.0.0.1]" }) {
        SCOPED_TRACE(host);
        auto const own = get(platform::Url::own(fmt::format("http://{}:{}/count", host, here.port())));
        ASSERT_TRUE(own && own->body == "reached") << trace_of(own);
        EXPECT_TRUE(own->origin.loopback());
        // The second request uses the origin of a loopback reply. The same kind of URL was refused
        // above when the remote host named it, so the origin makes the difference.
        auto const again = get(platform::Url::named_by(own->origin, fmt::format("http://localhost:{}/count", here.port())));
        EXPECT_TRUE(again && again->body == "reached") << trace_of(again);
        // Each round makes two requests on two connections, so the expected count runs 2, 4, 6, 8,
        // 10. It can start from 0 because the count was 0 after the last refused request.
        served += 2;
        EXPECT_EQ(here.settle(), served);
    }
    EXPECT_EQ(on_loopback.targets().size(), tunnels);
}


// A name whose answer changes between two look-ups (no time to live, remote first, this host
// after) leads every step of a hop to the address that was checked: the proxy is asked for
// it, whatever kind of proxy it is and whoever would look the name up, and a request that
// NO_PROXY sends past the proxy goes to it too, even at the proxy's own port. The only
// listener on this host's side of the port is the proxy itself: it counts every arrival.
TEST(LoopbackByAddress, ANameThatChangesItsAnswerLeadsEveryStepToTheCheckedAddress)
{
    if (!std::getenv(inside_marker)) {
        tests::TempDir const dir { "ombrix-rebinding" };
        if (auto const skipped = run_inside(dir))
            GTEST_SKIP() << *skipped;
        return;
    }

    tests::TempDir const dir { "ombrix-rebinding-inside" };
    // The wildcard covers the per-row names, so TLS succeeds at the remote host under the name in
    // the URL even though the connection was made by address.
    ASSERT_TRUE(tests::make_certificate(dir.path(), "DNS:far.test,DNS:*.rebind.test"));
    FarHost const far(dir.path());
    ASSERT_GT(far.port, 0);
    RebindingNameServer const names;
    ASSERT_TRUE(names.ready());
    // It takes the remote host's own port number on 127.0.0.1. A second look-up that returns this
    // host therefore leads to a listener that counts it, not to a closed port where the mistake
    // would leave no trace.
    ProxyListener proxy(far.port);
    ASSERT_TRUE(proxy.ready());
    std::vector<std::unique_ptr<tests::ScopedEnv>> cleared;
    for (auto const* name : { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "no_proxy", "NO_PROXY" })
        cleared.push_back(std::make_unique<tests::ScopedEnv>(name, std::nullopt));

    // One case: the proxy scheme, whether NO_PROXY lists the name, whether a redirect from
    // far.test leads there, and the protocol word the proxy should record. That word is empty when
    // no proxy request is expected.
    struct Row {
        std::string_view scheme;
        bool past_proxy { false };
        bool redirected { false };
        std::string_view asked;
        // The host as the URL spells it; {} is the row's number.
        std::string_view spelled { "r{}.rebind.test" };
    };
    Row const rows[] = {
        { "http", false, false, "connect" },
        { "socks5h", false, false, "socks5" },
        { "socks5", false, false, "socks5" },
        { "socks4a", false, false, "socks4" },
        { "socks4", false, false, "socks4" },
        { "http", false, true, "connect" },
        { "socks5h", false, true, "socks5" },
        { "http", true, false, "" },
        { "socks5h", true, false, "" },
        { "socks5", true, false, "" },
        { "http", false, false, "connect", "R{}.Rebind.TEST" },
        { "socks5", false, false, "socks5", "r{}.rebind.test." },
        { "http", true, false, "", "r{}.REBIND.test" },
    };
    int row_number = 0;
    int arrivals = 0;
    for (auto const& row : rows) {
        auto const name = fmt::format(fmt::runtime(row.spelled), ++row_number);
        auto const target = fmt::format("https://{}:{}/hello", name, far.port);
        SCOPED_TRACE(fmt::format("{} through {}{}{}", target, row.scheme, row.past_proxy ? ", past it" : "", row.redirected ? ", redirected" : ""));
        tests::ScopedEnv const proxied("ALL_PROXY", fmt::format("{}://127.0.0.1:{}", row.scheme, far.port));
        std::optional<tests::ScopedEnv> past;
        // Uses the name exactly as the URL spells it, capitals included.
        if (row.past_proxy)
            past.emplace("NO_PROXY", name);
        auto const before = proxy.targets();
        auto const url = row.redirected ? far.url("/to?url=" + httplib::detail::encode_query_param(target)) : target;
        auto const got = platform::HttpClient::create({ .ca_file = far.cert }).value().request({ .url = platform::Url::own(url),
            .connect_timeout = std::chrono::seconds(10),
            .total_timeout = std::chrono::seconds(60) });
        // Served by the remote host, its certificate checked against the name.
        EXPECT_TRUE(got && got->body == "far") << trace_of(got);
        auto const targets = proxy.targets();
        // The proxy lives through all rows, so the requests of this row are those added after the
        // earlier snapshot.
        std::vector<std::string> const asked(targets.begin() + static_cast<std::ptrdiff_t>(before.size()), targets.end());
        std::vector<std::string> expected;
        if (row.redirected)
            expected.push_back(fmt::format("{} 192.0.2.1:{}", row.asked, far.port));
        if (!row.asked.empty())
            expected.push_back(fmt::format("{} 192.0.2.1:{}", row.asked, far.port));
        EXPECT_EQ(asked, expected);
        auto const now = proxy.settle();
        // Ruled out here because -1 means the probe failed, and it would distort the difference
        // taken next.
        ASSERT_GE(now, 0);
        EXPECT_EQ(now - arrivals, static_cast<int>(expected.size())) << "a connection reached this host past the proxy's own requests";
        arrivals = now;
    }

    // A name not known here is not handed to a proxy on this host, which would look it up
    // as this host does.
    tests::ScopedEnv const proxied("ALL_PROXY", fmt::format("http://127.0.0.1:{}", far.port));
    // The name is not in the hosts file, and the name server denies it. The client has to stop at
    // its own failed look-up: the error text is the resolver's, and the unchanged arrival count
    // shows that the proxy was not contacted at all.
    auto const unknown = platform::HttpClient::create({ .ca_file = far.cert }).value().request({
        .url = platform::Url::own(fmt::format("https://nowhere.test:{}/hello", far.port)),
        .connect_timeout = std::chrono::seconds(10),
        .total_timeout = std::chrono::seconds(60) });
    // The streamed body is evaluated only if the assertion fails, which is when there is a reply
    // to read.
    ASSERT_FALSE(unknown.has_value()) << unknown->body;
    EXPECT_EQ(unknown.error().message, "Could not resolve host: nowhere.test");
    EXPECT_EQ(proxy.settle(), arrivals);
}

}
