/*
 * Takes one loopback connection through its whole life inside a single thread: listen, a first
 * accept with nobody there, a client that connects and writes, a second accept, and a read of the
 * same bytes. Descriptor flags are checked along the way.
 */
#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/file_io.hpp"
#include "core/sockets.hpp"

namespace asio = boost::asio;
namespace net = lorvek::core::sockets;
namespace io = lorvek::core::io;
using namespace std::chrono_literals;
using net::tcp;

namespace {

// Close-on-exec belongs to the descriptor and is read with F_GETFD; O_NONBLOCK is a file status
// flag and needs F_GETFL.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace

TEST(LoopbackListener, ListensOnLoopbackAndHandsOverCloseOnExecConnections) {
    asio::io_context io;
    auto listener = net::listen_loopback(io.get_executor(), 4);
    ASSERT_TRUE(listener) << listener.error().message();
    const tcp::endpoint at = listener->local_endpoint();
    EXPECT_EQ(at.address(), asio::ip::address_v4::loopback());
    EXPECT_NE(at.port(), 0);
    EXPECT_TRUE(close_on_exec(listener->native_handle()));

    auto none = net::accept(*listener);
    ASSERT_FALSE(none) << "nobody is waiting yet";
    EXPECT_EQ(none.error(), asio::error::would_block);

    tcp::socket client(io);
    // Connecting and writing can finish before the accept, because the kernel completes the
    // handshake for a listening socket and buffers the bytes.
    client.connect(at);
    asio::write(client, asio::buffer(std::string_view("ping")));
    // The accept does not wait: the listener is waited on until the connection is there.
    ASSERT_TRUE(io::wait_ready(listener->native_handle(), io::Ready::read, 30s).value());
    auto conn = net::accept(*listener);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(close_on_exec(conn->native_handle()));
    EXPECT_FALSE(nonblocking(conn->native_handle())) << "an accepted connection blocks until asked otherwise";
    // Matching both ends proves that this is the client's own connection.
    EXPECT_EQ(conn->remote_endpoint(), client.local_endpoint());

    std::array<char, 4> got{};
    asio::read(*conn, asio::buffer(got));
    EXPECT_EQ(std::string_view(got.data(), got.size()), "ping");
}
