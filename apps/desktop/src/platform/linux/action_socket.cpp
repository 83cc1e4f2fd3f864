// The action socket: a Unix stream socket in a 0700 folder of $XDG_RUNTIME_DIR, mode 0600, its
// peers' credentials checked at accept. Connections are non-blocking and few; one that sends no
// line is dropped when the table is full, the oldest first, so a stuck sender never holds up the loop.
#include "platform/action_socket.hpp"

#include "core/errno_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace lorvek::platform {
namespace {

// Together with the listening socket this makes at most 17 watched descriptors, so the 32 event
// slots in dispatch hold every ready one.
constexpr std::size_t kMaxConnections = 16;

std::string sys_error(std::string_view what, int err) { return fmt::format("{}: {}", what, core::errno_text(err)); }

// The address is zeroed first, so the copied path stays NUL-terminated; the last byte is kept for
// that, which leaves 107 bytes for a path on Linux.
std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return std::unexpected(fmt::format("the socket path {} is too long for a Unix socket", path));
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// The folder is ours alone: made 0700, or an existing real folder of ours tightened to 0700.
std::expected<void, std::string> private_folder(const std::string& dir) {
    // Makes the last folder of the path but no parents, so the folder above must exist. EEXIST
    // goes on to the checks below, which decide whether the existing entry will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("cannot make " + dir, errno));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link here fails the folder test even when it
    // points to a folder of ours.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("cannot read " + dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a folder");
    if (st.st_uid != ::geteuid()) return std::unexpected(dir + " belongs to another user");
    // 077 covers group and others: 0755 & 077 is 055, so chmod runs; 0700 & 077 is 0 and the
    // folder is left as it is.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(sys_error("cannot make " + dir + " private", errno));
    return {};
}

// Returns a connected, blocking descriptor that the caller must close, or -1 with errno from the
// failed call. send_action picks its message by that errno, and close could change it, hence the
// save and restore.
int connect_to(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Sends what the peer's buffer takes without waiting and then gives up, so a peer that reads
// nothing cannot block the loop. MSG_NOSIGNAL turns a closed peer into an error return where
// SIGPIPE could end the program.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a peer that does not read its answer does not get it
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Owns the listening socket, the epoll instance and the accepted connections. An epoll descriptor
// can itself be polled, so a loop needs to watch only poll_fd() and call dispatch() when it is
// readable. A connection serves one line: read, handled, answered, dropped.
class UnixActionSocket final : public ActionSocket {
public:
    UnixActionSocket(std::string path, int listen_fd, int epoll_fd, ino_t inode, ActionHandler handler)
        : path_(std::move(path)), listen_fd_(listen_fd), epoll_fd_(epoll_fd), inode_(inode), handler_(std::move(handler)) {}

    ~UnixActionSocket() override {
        for (auto& c : connections_) ::close(c.fd);
        ::close(listen_fd_);
        ::close(epoll_fd_);
        // Only the socket this object made: a later program may have replaced it meanwhile.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
    }

    const std::string& path() const override { return path_; }
    int poll_fd() const override { return epoll_fd_; }

    // Handles what is ready now and returns: the zero timeout makes epoll_wait a plain check, and
    // a failed wait (-1) runs no iteration. The descriptors are level-triggered, so input left
    // unread is reported again at the next call.
    void dispatch() override {
        epoll_event events[32];
        int n = ::epoll_wait(epoll_fd_, events, 32, 0);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == listen_fd_)
                accept_waiting();
            else
                read_from(events[i].data.fd);
        }
    }

private:
    // The line is kept here between dispatch calls, since a sender may deliver it in pieces.
    struct Connection {
        int fd;
        std::string line;
    };

    // Accepts until accept4 fails, which relies on the listening socket being non-blocking; a
    // blocking one would hold the loop here once the queue is empty.
    void accept_waiting() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;  // nothing more waits (or the system refused one; the next tries again)
            ucred cred{};
            socklen_t len = sizeof cred;
            // The kernel recorded these credentials when the peer connected. A refusal goes out
            // before any line is read, which is the early answer send_action allows for.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                write_all(fd, "error refused: the sender is another user\n");
                ::close(fd);
                continue;
            }
            // Room is made before the new entry is appended, so the table never exceeds the limit
            // and its front stays the oldest.
            if (connections_.size() >= kMaxConnections) drop(connections_.front().fd);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            connections_.push_back({fd, {}});
        }
    }

    void read_from(int fd) {
        auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const Connection& c) { return c.fd == fd; });
        // Accepting a new connection earlier in the same batch may have dropped this one to make
        // room; its event is then ignored.
        if (it == connections_.end()) return;
        char buf[kMaxActionLine + 1];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest comes later
            if (n <= 0) {
                // The sender ended without a newline: what it sent is its line.
                if (n == 0 && !it->line.empty()) answer(fd, it->line);
                // Dropping erases the entry that `it` points to, so each path that drops must
                // return without touching it again.
                drop(fd);
                return;
            }
            std::string_view got(buf, static_cast<std::size_t>(n));
            auto nl = got.find('\n');
            // Without a newline nl is npos and the whole piece is appended. With one, the bytes
            // after it are discarded, so a connection carries a single action.
            it->line.append(got.substr(0, nl));
            // Checked after each piece, so an endless line is refused early. Exactly
            // kMaxActionLine bytes still pass, and a trailing '\r' counts, as it is stripped
            // later.
            if (it->line.size() > kMaxActionLine) {
                write_all(fd, fmt::format("error an action is one line of at most {} bytes\n", kMaxActionLine));
                drop(fd);
                return;
            }
            if (nl != std::string_view::npos) {
                std::string line = std::move(it->line);
                answer(fd, line);
                drop(fd);
                return;
            }
        }
    }

    // Strips the '\r' of a "\r\n" ending, runs the handler on the caller's thread and writes the
    // one-line answer that send_action parses.
    void answer(int fd, std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::expected<void, std::string> done = std::unexpected(std::string("no handler"));
        if (handler_) done = handler_(line);
        write_all(fd, done ? std::string("ok\n") : "error " + done.error() + "\n");
    }

    void drop(int fd) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        std::erase_if(connections_, [fd](const Connection& c) { return c.fd == fd; });
    }

    std::string path_;
    int listen_fd_;
    int epoll_fd_;
    ino_t inode_;
    ActionHandler handler_;
    std::vector<Connection> connections_;  // oldest first
};

}  // namespace

// Trailing slashes are removed first: "/run/user/1000/" gives
// "/run/user/1000/lorvek/actions.sock". A relative value is refused like a missing one.
std::expected<std::string, std::string> action_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return std::unexpected(std::string("XDG_RUNTIME_DIR is not set, so there is no private folder for the action socket"));
    std::string dir(runtime);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/lorvek/actions.sock";
}

// The order matters: the folder is made private before a socket appears in it, and an old socket
// file is removed before bind, which fails when the name exists.
std::expected<std::unique_ptr<ActionSocket>, std::string> listen_for_actions(const std::string& path,
                                                                             ActionHandler handler) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(addr.error());
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::unexpected("the socket path " + path + " has no folder");
    if (auto dir = private_folder(path.substr(0, slash)); !dir) return std::unexpected(dir.error());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::unexpected(path + " exists and is not a socket");
        // A successful connect proves a live listener. A file left behind refuses the connection
        // and can be replaced.
        if (int other = connect_to(*addr); other >= 0) {
            ::close(other);
            return std::unexpected("another Lorvek already listens on " + path);
        }
        ::unlink(path.c_str());  // left by a run that ended without removing it
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(sys_error("cannot make the action socket", errno));
    // Saves errno before close can change it; for failures up to the point where the object takes
    // over fd.
    auto fail = [&](std::string_view what) {
        int err = errno;
        ::close(fd);
        return std::unexpected(sys_error(fmt::format("{} {}", what, path), err));
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail("cannot bind");
    // The folder is already 0700; the socket's own mode says the same to anyone who looks.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) return fail("cannot make private");
    // By now st describes the newly bound socket file; its inode goes to the object, whose
    // destructor compares it before unlinking.
    if (::listen(fd, 16) != 0) return fail("cannot listen on");
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return fail("cannot watch");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(ep);
        return fail("cannot watch");
    }
    return std::make_unique<UnixActionSocket>(path, fd, ep, st.st_ino, std::move(handler));
}

// Blocks the caller. The timeout covers the wait for the answer and starts after sending. The
// listener stops at the first newline, so an action containing one is cut there.
std::expected<void, std::string> send_action(const std::string& path, std::string_view action,
                                             std::chrono::milliseconds timeout) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(addr.error());
    int fd = connect_to(*addr);
    if (fd < 0) {
        // ENOENT means no socket file, ECONNREFUSED a file with no listener behind it.
        if (errno == ENOENT || errno == ECONNREFUSED) return std::unexpected("Lorvek is not running (nothing listens on " + path + ")");
        return std::unexpected(sys_error("cannot reach Lorvek on " + path, errno));
    }
    std::string line = std::string(action) + "\n";
    std::string_view left = line;
    int send_error = 0;
    while (!left.empty()) {
        ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A refusal can come before the line is sent (a sender of another user is answered at
            // once): its answer is still there to read.
            send_error = errno;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (reply.find('\n') == std::string::npos && reply.size() <= kMaxActionLine * 4) {
        // The remaining time is computed anew each round, so a reply in pieces or an interrupted
        // poll does not extend the wait.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (ms <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto nl = reply.find('\n');
    // A failed send is reported only when no complete answer arrived; a refusal that did arrive
    // says more and wins.
    if (nl == std::string::npos && send_error != 0) return std::unexpected(sys_error("cannot send the action", send_error));
    if (nl == std::string::npos) return std::unexpected(std::string("Lorvek did not answer in time"));
    reply.resize(nl);
    if (reply == "ok") return {};
    if (reply.starts_with("error ")) return std::unexpected(reply.substr(6));
    return std::unexpected("Lorvek answered something unexpected: " + reply);
}

}  // namespace lorvek::platform
