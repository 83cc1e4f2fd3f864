// TCP listeners on the loopback address, as Asio sockets whose descriptors are close-on-exec from
// the moment they exist. Asio's own open and accept leave a descriptor inheritable for a moment,
// and a child started elsewhere in the process in that moment would keep the connection open.
#pragma once

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace lorvek::core::net {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Bound to 127.0.0.1 on a port the system picks (local_endpoint() says which), listening with room
// for `backlog` waiting connections; its accept does not block.
std::expected<tcp::acceptor, error_code> listen_loopback(const boost::asio::any_io_executor& executor, int backlog);

// The next waiting connection, close-on-exec and blocking, on the acceptor's executor. When none
// waits: would_block (or interrupted) on a non-blocking acceptor.
std::expected<tcp::socket, error_code> accept(tcp::acceptor& acceptor);

}  // namespace lorvek::core::net
