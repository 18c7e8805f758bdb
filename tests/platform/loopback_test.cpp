/*
 * Checks which user a loopback TCP socket is found to belong to, and how listening, connecting and
 * reading on loopback behave. The owner lookup runs first on a fixed table with known answers,
 * then on live sockets of this process. The live tests let the kernel pick the port, read it back
 * with local_port, and play client and server in one thread.
 */
#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ombrix::platform;

// Two users' sockets as the kernel lists them: 1000 listens on 38947 and has a connection
// from port 40000; 1001 owns the client end, and a 0.0.0.0 listener on another port.
constexpr std::string_view table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9823 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:9823 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:9823 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0 20 4 30 10 -1\n"
    "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4 1 0 100 0 0 10 0\n"
    "   4: garbage\n";

TEST(SocketOwner, FixtureTable)
{
    // Addresses are in network byte order, which a little-endian machine prints as the table's
    // 0100007F; ports are in host order, so 9823 in hex is 38947.
    auto const loopback = htonl(INADDR_LOOPBACK);
    struct Row {
        int line;
        SocketQuery query;
        std::optional<uid_t> owner;
    };
    // Local port 38947 stands in two rows of the table, so the query has to tell them apart by the
    // listening flag or by the remote end.
    Row const rows[] = {
        { __LINE__, { .local_address = loopback, .local_port = 38947, .remote = std::nullopt, .listening = true }, 1000 },
        { __LINE__, { .local_address = loopback, .local_port = 40000, .remote = std::pair { loopback, std::uint16_t(38947) } }, 1001 },
        { __LINE__, { .local_address = loopback, .local_port = 38947, .remote = std::pair { loopback, std::uint16_t(40000) } }, 1000 },
        // The client end is not a listener, and a wildcard listener is not a loopback one.
        { __LINE__, { .local_address = loopback, .local_port = 40000, .remote = std::nullopt, .listening = true }, std::nullopt },
        { __LINE__, { .local_address = loopback, .local_port = 8080, .remote = std::nullopt, .listening = true }, std::nullopt },
        { __LINE__, { .local_address = loopback, .local_port = 40000, .remote = std::pair { loopback, std::uint16_t(1) } }, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(find_socket_owner(table, row.query), row.owner);
    }
}

TEST(SocketOwner, RealSocketsBelongToThisUser)
{
    auto listener = listen_loopback(0, 8);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    auto const port = *local_port(listener->get());
    EXPECT_EQ(loopback_listener_owner(port), ::geteuid());

    auto client = connect_loopback(port);
    ASSERT_TRUE(client.has_value());
    // The kernel completes the connection from the listen queue, so the client could connect
    // before this accept ran in the same thread.
    Fd accepted(::accept(listener->get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(loopback_peer_owner(accepted.get()), ::geteuid());
}

TEST(Loopback, SecondListenerOnABusyPortIsRefused)
{
    auto first = listen_loopback(0, 8);
    ASSERT_TRUE(first.has_value());
    auto const port = *local_port(first->get());
    EXPECT_FALSE(listen_loopback(port, 8).has_value());
    // With the first listener closed the same port can be had again, so it was the listener that
    // caused the refusal. No connection was made on it that could linger in TIME_WAIT.
    first->reset();
    EXPECT_TRUE(listen_loopback(port, 8).has_value());
}

TEST(Loopback, ReadAvailableNeverWaitsAndHonoursTheCap)
{
    auto listener = listen_loopback(0, 8);
    ASSERT_TRUE(listener.has_value());
    auto const port = *local_port(listener->get());

    // A peer that has sent part of its text and not yet closed.
    auto client = connect_loopback(port);
    Fd served(::accept(listener->get(), nullptr, nullptr));
    std::string data;
    // Nothing has been sent yet: an open but silent peer gives more, not closed, and the call has
    // to return for the test to reach its own write.
    EXPECT_EQ(read_available(served.get(), data, 1024), ReadStep::more);
    ASSERT_TRUE(write_all(client->get(), "hel").has_value());
    pollfd entry { served.get(), POLLIN, 0 };
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    EXPECT_EQ(read_available(served.get(), data, 1024), ReadStep::more);
    ASSERT_TRUE(write_all(client->get(), "lo").has_value());
    // The rest of the text and the end of the stream are both pending now. One call takes "lo",
    // adds it to the "hel" already in data, and reports closed.
    client->reset();
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    EXPECT_EQ(read_available(served.get(), data, 1024), ReadStep::closed);
    EXPECT_EQ(data, "hello");

    auto big = connect_loopback(port);
    Fd served_big(::accept(listener->get(), nullptr, nullptr));
    ASSERT_TRUE(write_all(big->get(), std::string(2000, 'x')).has_value());
    big->reset();
    std::string big_data;
    ReadStep step = ReadStep::more;
    // The bytes may come in pieces, so reading goes on while the step is more; the count of rounds
    // keeps a step that never changes from looping forever.
    for (int i = 0; i < 100 && step == ReadStep::more; ++i) {
        pollfd big_entry { served_big.get(), POLLIN, 0 };
        ::poll(&big_entry, 1, 10000);
        step = read_available(served_big.get(), big_data, 1000);
    }
    // The peer sent 2000 bytes against a cap of 1000 and then closed, and the cap must win over
    // the end of the stream.
    EXPECT_EQ(step, ReadStep::too_large);
}

}
