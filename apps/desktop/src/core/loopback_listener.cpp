/*
 * Opens a loopback listener and takes connections from it with direct system calls, then hands
 * each descriptor to an Asio object, which owns it from then on.
 */
#include "core/loopback_listener.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace lorvek::core::net {

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

std::expected<tcp::acceptor, error_code> listen_loopback(const boost::asio::any_io_executor& executor, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    tcp::acceptor acceptor(executor);
    error_code ec;
    // Until assign succeeds the descriptor belongs to this function, so the failure path closes
    // it; after later failures the acceptor's destructor does.
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(ec);
    }
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(backlog, ec);
    // Makes the descriptor itself non-blocking, so the direct accept4 below fails with EAGAIN
    // instead of stalling when no connection waits.
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
}

std::expected<tcp::socket, error_code> accept(tcp::acceptor& acceptor) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    error_code ec;
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    tcp::socket socket(acceptor.get_executor());
    if (!ec) socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(ec);
    }
    return socket;
}

}  // namespace lorvek::core::net
