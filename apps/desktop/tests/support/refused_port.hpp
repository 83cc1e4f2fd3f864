// A loopback port that refuses connections for as long as this lives: bound but never listened on,
// so no other process can start listening there in the meantime (as it could on a released port).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lorvek::testing {

class RefusedPort {
public:
    RefusedPort() : socket_(io_, boost::asio::ip::tcp::v4()) {
        socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // An address on this port, for clients that take a URL.
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace lorvek::testing
