#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Takes the whole table into one string, so a search runs over text that no longer changes. It
// lists IPv4 sockets only; the kernel keeps IPv6 ones in a separate table.
Result<std::string> read_proc_net_tcp()
{
    std::ifstream file("/proc/net/tcp");
    if (!file)
        return make_error(Code::unavailable, "/proc/net/tcp: cannot be read");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// "0100007F:9463" -> (raw address as the kernel prints it, port).
std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_endpoint(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // The kernel prints the address word as a number in the machine's own order, so parsing it as
    // hexadecimal gives back the same value s_addr holds. The port is printed in host order: 9463
    // is 37987.
    std::uint32_t address = 0;
    std::uint32_t port = 0;
    auto const a = std::from_chars(text.data(), text.data() + colon, address, 16);
    auto const p = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port, 16);
    // The port is read into 32 bits and checked before it is narrowed: 1FFFF is refused here, not
    // cut down to FFFF.
    if (a.ec != std::errc {} || p.ec != std::errc {} || port > 0xFFFF)
        return std::nullopt;
    return std::pair { address, static_cast<std::uint16_t>(port) };
}

}

Result<Fd> listen_loopback(std::uint16_t port, int backlog)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(from_errno("socket", errno));
    // Must be set before bind, which is where the address conflict is decided.
    int const on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(from_errno("setsockopt", errno));
    auto const address = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        return std::unexpected(from_errno("bind", errno));
    if (::listen(fd.get(), backlog) != 0)
        return std::unexpected(from_errno("listen", errno));
    return fd;
}

// After listen_loopback(0), this is how a caller learns which port the system chose.
Result<std::uint16_t> local_port(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(from_errno("getsockname", errno));
    return ntohs(address.sin_port);
}

Result<Fd> connect_loopback(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(from_errno("socket", errno));
    auto const address = loopback_address(port);
    while (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        if (errno != EINTR)
            return std::unexpected(from_errno("connect", errno));
    }
    return fd;
}

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a peer that has gone gives EPIPE as an ordinary error; without it
        // SIGPIPE would by default end the process.
        auto const written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(from_errno("send", errno));
        }
        // A short send only moves the start forward: if 4 of 10 bytes went out, the next round
        // offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Reads until the socket is empty, ended or over the limit. Bytes may have been appended before
// any of the results, so a caller handles data on closed as well as on more.
ReadStep read_available(int fd, std::string& data, std::size_t max_bytes)
{
    char buffer[4096];
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so a blocking descriptor works here without
        // changing its mode.
        auto const got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStep::more : ReadStep::failed;
        if (got == 0)
            return ReadStep::closed;
        // The limit covers all of data, including what it held before the call. With 5000 bytes
        // held, a limit of 8192 and 4096 received, the sum 9096 is too large: data stays at 5000,
        // and the received piece is already gone from the socket.
        if (data.size() + static_cast<std::size_t>(got) > max_bytes)
            return ReadStep::too_large;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

bool wait_until_peer_closes(int fd, std::chrono::milliseconds timeout)
{
    // A fixed end point, so a peer that keeps sending cannot extend the wait with each piece.
    auto const until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string discarded;
        auto const step = read_available(fd, discarded, SIZE_MAX);
        // A failed read counts as closed too, which covers a reset. The socket is read before the
        // clock is looked at, so a peer already gone gives true even with a timeout of zero.
        if (step != ReadStep::more)
            return true;
        // Rounded up: with 0.4 ms left, rounding down would give 0 and report a timeout too early.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry { fd, POLLIN, 0 };
        // Data and the peer's close both wake the poll, and the next read tells them apart. An
        // interrupted poll goes round again with the time that is left.
        if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
}

// Returns the owner from the first row that passes every test; a row that cannot be parsed is
// skipped and does not fail the search.
std::optional<uid_t> find_socket_owner(std::string_view table, SocketQuery const& query)
{
    constexpr std::string_view listen_state = "0A";
    std::istringstream lines { std::string(table) };
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // Columns are split at white space. The two queue sizes are joined by a colon and so are
        // the timer's two values, so each pair is one word and the user id is the eighth.
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        auto const local_end = parse_endpoint(local);
        auto const remote_end = parse_endpoint(remote);
        if (!local_end || !remote_end)
            continue;
        if (local_end->first != query.local_address || local_end->second != query.local_port)
            continue;
        // Works both ways: a query for a listener skips connections, and a query for a connection
        // skips listeners on the same port.
        if (query.listening != (state == listen_state))
            continue;
        if (query.remote && *remote_end != *query.remote)
            continue;
        uid_t owner = 0;
        if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc {})
            continue;
        return owner;
    }
    return std::nullopt;
}

// Both ends of a loopback connection have a row in the same table. If our end is port 9000 and the
// peer's is 50000, the row wanted has local port 50000 and remote port 9000; the opposite row
// would name our own user.
Result<uid_t> loopback_peer_owner(int connected_fd)
{
    sockaddr_in peer {}, self {};
    socklen_t peer_length = sizeof peer, self_length = sizeof self;
    if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return std::unexpected(from_errno("getpeername", errno));
    if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&self), &self_length) != 0)
        return std::unexpected(from_errno("getsockname", errno));
    auto const table = TRY(read_proc_net_tcp());
    // The peer's socket is the row whose local end is the peer and whose remote end is us.
    auto const owner = find_socket_owner(table,
        { .local_address = peer.sin_addr.s_addr,
            .local_port = ntohs(peer.sin_port),
            .remote = std::pair { self.sin_addr.s_addr, ntohs(self.sin_port) } });
    if (!owner)
        return make_error(Code::not_found, "peer socket not found");
    return *owner;
}

Result<uid_t> loopback_listener_owner(std::uint16_t port)
{
    auto const table = TRY(read_proc_net_tcp());
    auto const owner = find_socket_owner(table,
        { .local_address = htonl(INADDR_LOOPBACK), .local_port = port, .remote = std::nullopt, .listening = true });
    if (!owner)
        return make_error(Code::not_found, "listener not found");
    return *owner;
}

}
