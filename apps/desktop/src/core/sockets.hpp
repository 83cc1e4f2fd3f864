// TCP sockets that are close-on-exec from their first moment. This process starts child processes
// (the recorder's tools, WebKit's helpers) and none of them may inherit a socket of ours; Asio opens
// and accepts sockets without that flag, so listeners open and accept through these instead.
#pragma once

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace lorvek::core::sockets {

// Opens `acceptor` on a new non-blocking socket, bound to `at` and listening. With `reuse_address`
// a port whose earlier connections still wait in TIME_WAIT can be bound again. On an error the
// acceptor is left closed.
boost::system::error_code listen(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& at,
                                 bool reuse_address, int backlog = boost::asio::socket_base::max_listen_connections);

// Takes one waiting connection into `socket` (non-blocking unless told otherwise). would_block (or
// try_again) when none waits; otherwise the system's error, whose value is the errno.
boost::system::error_code accept(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket,
                                 bool nonblocking = true);

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Bound to 127.0.0.1 on a port the system picks (local_endpoint() says which), listening with room
// for `backlog` waiting connections; its accept does not block.
std::expected<tcp::acceptor, error_code> listen_loopback(const boost::asio::any_io_executor& executor, int backlog);

// The next waiting connection, blocking, on the acceptor's executor. When none waits: would_block
// (or interrupted) on a non-blocking acceptor.
std::expected<tcp::socket, error_code> accept(tcp::acceptor& acceptor);

// Ends both directions of a connection by its descriptor, so a read another thread has pending on
// it ends at once; the socket object stays with its owner, which closes it.
void shut_down(boost::asio::ip::tcp::socket::native_handle_type descriptor);

// A listening socket kept open while no acceptor holds it, so connections wait in its backlog
// between uses by acceptors on different executors. Closed when dropped.
class KeptListener {
public:
    KeptListener() = default;
    KeptListener(const KeptListener&) = delete;
    KeptListener& operator=(const KeptListener&) = delete;
    ~KeptListener() { close(); }

    bool holds() const { return fd_ != -1; }
    // Takes the acceptor's socket (the acceptor ends closed); a socket already kept is closed first.
    void keep(boost::asio::ip::tcp::acceptor& acceptor);
    // Hands the kept socket to `acceptor`; on an error the socket is closed.
    boost::system::error_code restore(boost::asio::ip::tcp::acceptor& acceptor);
    void close();

private:
    boost::asio::ip::tcp::acceptor::native_handle_type fd_ = -1;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
};

}  // namespace lorvek::core::sockets
