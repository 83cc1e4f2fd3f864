// The connection's two ends are looked up in /proc/net/tcp (IPv4) or tcp6 to find the inode of the
// peer's socket; then only the one process asked about is searched for a descriptor on that inode, so
// the check costs a handful of directory reads and never trusts anything the peer sends.
#include "platform/loopback_peer.hpp"
#include "platform/process_tree.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace lorvek::platform {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint16_t> port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return std::nullopt;
}

// The inode of the socket whose local port is `peer_port` and whose remote port is `our_port`.
std::optional<unsigned long> peer_inode(const char* table, std::uint16_t peer_port, std::uint16_t our_port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        auto port = [](const std::string& addr) -> long {
            auto colon = addr.rfind(':');
            return colon == std::string::npos ? -1 : std::stol(addr.substr(colon + 1), nullptr, 16);
        };
        if (port(local) == peer_port && port(remote) == our_port && inode != 0) return inode;
    }
    return std::nullopt;
}

bool holds_socket(std::uint32_t pid, unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec).native() == wanted) return true;
    }
    return false;
}

}  // namespace

namespace {

// The inode of the socket at the other end of the connected socket `fd`, when that end is on this machine.
std::optional<unsigned long> peer_socket_inode(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0) return std::nullopt;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) return std::nullopt;
    auto our_port = port_of(ours);
    auto peer_port = port_of(theirs);
    if (!our_port || !peer_port) return std::nullopt;
    return peer_inode(theirs.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", *peer_port, *our_port);
}

}  // namespace

bool loopback_peer_is(int fd, std::uint32_t pid) {
    if (pid == 0 || parent_process(pid) != static_cast<std::uint32_t>(::getpid())) return false;
    auto inode = peer_socket_inode(fd);
    return inode && holds_socket(pid, *inode);
}

}  // namespace lorvek::platform
