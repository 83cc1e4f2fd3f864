// The connection's two ends are looked up in /proc/net/tcp (IPv4) or tcp6 to find the inode of the
// peer's socket; then only this process's children are searched for a descriptor on that inode, so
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
#include <set>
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

// The children lists of this process's threads; kernels without them are searched through every
// process's parent id instead.
std::set<std::uint32_t> own_children() {
    std::set<std::uint32_t> out;
    bool listed = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        if (!in) continue;
        listed = true;
        std::uint32_t pid;
        while (in >> pid) out.insert(pid);
    }
    if (listed) return out;
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<std::uint32_t>(std::stoul(name));
        if (parent_process(pid) == self) out.insert(pid);
    }
    return out;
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

std::optional<std::uint32_t> loopback_peer_child(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0) return std::nullopt;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) return std::nullopt;
    auto our_port = port_of(ours);
    auto peer_port = port_of(theirs);
    if (!our_port || !peer_port) return std::nullopt;
    auto inode = peer_inode(theirs.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", *peer_port, *our_port);
    if (!inode) return std::nullopt;
    for (std::uint32_t child : own_children())
        if (holds_socket(child, *inode)) return child;
    return std::nullopt;
}

}  // namespace lorvek::platform
