#pragma once
// TCP on the IPv4 loopback interface, and who owns a loopback socket.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ombrix::platform {

// A close-on-exec listener on 127.0.0.1:port (0: a port the system chooses). Address reuse
// is on so the port can be bound again at once after an instance ends; Linux still refuses
// a second listener on a port that is in use.
Result<Fd> listen_loopback(std::uint16_t port, int backlog);

Result<std::uint16_t> local_port(int fd);

Result<Fd> connect_loopback(std::uint16_t port);

// Writes every byte, retrying partial and interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

enum class ReadStep { more, closed, too_large, failed };

// Appends what the socket holds now to data, without waiting: more while the peer may still
// send, closed once it has finished, too_large when data would pass max_bytes.
ReadStep read_available(int fd, std::string& data, std::size_t max_bytes);

// Waits, at most for timeout, until the peer has closed its end (or reset it); what it
// still sends is discarded. False when the time ran out.
bool wait_until_peer_closes(int fd, std::chrono::milliseconds timeout);

// The owner of a socket in the kernel's table (the text of /proc/net/tcp): the row whose
// local end is local_address:local_port and, when given, whose remote end is the remote
// pair; listening selects rows in the LISTEN state. Addresses in network byte order.
struct SocketQuery {
    std::uint32_t local_address;
    std::uint16_t local_port;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> remote;
    bool listening { false };
};
std::optional<uid_t> find_socket_owner(std::string_view proc_net_tcp, SocketQuery const& query);

// The user owning the other end of an accepted loopback connection.
Result<uid_t> loopback_peer_owner(int connected_fd);

// The user owning the listener on 127.0.0.1:port.
Result<uid_t> loopback_listener_owner(std::uint16_t port);

}
