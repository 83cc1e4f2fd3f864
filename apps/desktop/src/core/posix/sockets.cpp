/*
 * Creates, accepts and hands over TCP descriptors with direct system calls, then lets Asio objects
 * own them. Until an assign succeeds, the function that got the descriptor has to close it on
 * failure; afterwards the acceptor or socket does. KeptListener moves one listening descriptor out
 * of an acceptor with keep and into another with restore, with -1 meaning that it holds none.
 */
#include "core/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lorvek::core::sockets {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Call it straight after the failed system call, since a later call may overwrite errno.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& at, bool reuse_address, int backlog) {
    const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return last_error();
    boost::system::error_code ec;
    acceptor.assign(at.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    // The option affects bind, so it has to be set first.
    if (reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (ec) {
        // A separate code keeps the first failure in ec for the caller.
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

boost::system::error_code accept(tcp::acceptor& acceptor, tcp::socket& socket, bool nonblocking) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
    if (fd < 0) return last_error();
    boost::system::error_code ec;
    // An accepted connection has the listener's address family, so the listener's own endpoint
    // tells assign whether it is v4 or v6.
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (!ec) socket.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

void KeptListener::keep(tcp::acceptor& acceptor) {
    close();
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) {
        acceptor.close(ec);
        return;
    }
    // Read while the acceptor still has its socket; restore needs the protocol for assign.
    protocol_ = local.protocol();
    fd_ = acceptor.release(ec);
    if (ec) {
        fd_ = -1;
        acceptor.close(ec);
    }
}

boost::system::error_code KeptListener::restore(tcp::acceptor& acceptor) {
    if (fd_ == -1) return asio::error::bad_descriptor;
    boost::system::error_code ec;
    acceptor.assign(protocol_, fd_, ec);
    if (ec) ::close(fd_);
    // Forgotten on both outcomes, as the acceptor now owns the descriptor or it was just closed;
    // otherwise close() would close it a second time.
    fd_ = -1;
    return ec;
}

void KeptListener::close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
}

std::expected<tcp::acceptor, error_code> listen_loopback(const asio::any_io_executor& executor, int backlog) {
    tcp::acceptor acceptor(executor);
    error_code ec = listen(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0), false, backlog);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
}

std::expected<tcp::socket, error_code> accept(tcp::acceptor& acceptor) {
    tcp::socket socket(acceptor.get_executor());
    if (error_code ec = accept(acceptor, socket, false)) return std::unexpected(ec);
    return socket;
}

void shut_down(tcp::socket::native_handle_type descriptor) { ::shutdown(descriptor, SHUT_RDWR); }

}  // namespace lorvek::core::sockets
