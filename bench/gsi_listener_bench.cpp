// Game-state posts per second over loopback, each a fresh connection answered 200 and closed, while
// another client holds 500 idle connections open (re-opening each as the server drops it). The figure
// is the real listener's rate; the baseline is a plain HTTP/1.1 server written here over epoll, which
// reads each request (the header, then Content-Length bytes of body), answers it with the listener's
// own reply and closes, and drops a connection that has not sent a whole request within the
// listener's bound (1 s) with the listener's 400, as the listener does; it applies nothing. Both run
// in this process on a thread each, with the same client and the same idle connections. The two
// alternate, round after round, and each side's figure is the median of its rounds. Goal: the
// listener at least 0.9 of the plain server. The listener's rate with nothing else connected is
// printed for information and judged against nothing.
#include "commands/game/adapters/cs2.hpp"
#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "verdict.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace lorvek::commands::game;
using namespace lorvek::commands::game::adapters;
using Clock = std::chrono::steady_clock;

namespace {

const int kPosts = lorvek::bench::short_mode() ? 200 : 3000;
const int kIdle = lorvek::bench::short_mode() ? 50 : 500;
const int kRounds = lorvek::bench::short_mode() ? 1 : 5;
constexpr double kGoal = 0.9;
constexpr auto kRequestBound = std::chrono::milliseconds(1000);  // the listener's default bound

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One post, answered in full; false when the answer is not a 200.
bool one_post(std::uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[256];
    for (int i = 0; i < 16; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 200");
}

double posts_per_second(std::uint16_t port, const std::string& request, int& failed) {
    failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kPosts; ++i)
        if (!one_post(port, request)) ++failed;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return kPosts / secs;
}

// kIdle connections to `port` that send nothing, each re-opened as soon as the server drops it.
class IdleConnections {
public:
    explicit IdleConnections(std::uint16_t port) : port_(port), fds_(kIdle, -1) {
        for (int& fd : fds_) fd = connect_to(port_);
        thread_ = std::thread([this] { hold(); });
    }
    ~IdleConnections() {
        holding_ = false;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

private:
    void hold() {
        while (holding_) {
            std::vector<pollfd> fds;
            for (int fd : fds_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                ::close(fds_[i]);
                fds_[i] = connect_to(port_);
            }
        }
    }
    std::uint16_t port_;
    std::vector<int> fds_;
    std::atomic<bool> holding_{true};
    std::thread thread_;
};

// The reference: a plain HTTP/1.1 server on one thread over epoll. Each connection is read until its
// header has ended and Content-Length bytes of body have come (or the client closed after the
// header), answered with the listener's 200 and closed; one that has not done so within the bound is
// answered the listener's 400 and closed.
class PlainServer {
public:
    PlainServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0)
            throw std::runtime_error("the plain server could not listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd_, &ev);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainServer() {
        running_ = false;
        thread_.join();
        for (auto& [fd, conn] : open_) ::close(fd);
        ::close(epoll_);
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    struct Connection {
        std::string bytes;
        std::size_t header_end = std::string::npos;
        std::size_t wanted = 0;  // header and body
        unsigned serial = 0;
    };

    void serve() {
        std::vector<epoll_event> events(256);
        while (running_) {
            int timeout = 50;
            if (!deadlines_.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.front().at - Clock::now());
                timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 50));
            }
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == listen_fd_) accept_all();
                else read_from(events[i].data.fd);
            }
            expire();
        }
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            Connection& c = open_[fd];
            c.serial = ++serial_;
            deadlines_.push_back({Clock::now() + kRequestBound, fd, c.serial});
        }
    }

    void read_from(int fd) {
        auto it = open_.find(fd);
        if (it == open_.end()) return;
        Connection& c = it->second;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.bytes.append(chunk, static_cast<std::size_t>(n));
                if (c.header_end == std::string::npos) parse_header(c);
                if (c.header_end != std::string::npos && c.bytes.size() >= c.wanted) return answer(fd, kGsiReplyOk);
                continue;
            }
            if (n == 0) return answer(fd, c.header_end != std::string::npos ? kGsiReplyOk : kGsiReplyBad);
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            return drop(fd);
        }
    }

    static void parse_header(Connection& c) {
        const std::size_t end = c.bytes.find("\r\n\r\n");
        if (end == std::string::npos) return;
        c.header_end = end + 4;
        std::string header = c.bytes.substr(0, c.header_end);
        std::transform(header.begin(), header.end(), header.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::size_t body = 0;
        if (const std::size_t at = header.find("\r\ncontent-length:"); at != std::string::npos)
            body = std::strtoull(header.c_str() + at + 17, nullptr, 10);
        c.wanted = c.header_end + body;
    }

    void answer(int fd, std::string_view reply) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
        drop(fd);
    }

    void drop(int fd) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.erase(fd);
    }

    void expire() {
        const auto now = Clock::now();
        while (!deadlines_.empty() && deadlines_.front().at <= now) {
            const Deadline d = deadlines_.front();
            deadlines_.pop_front();
            auto it = open_.find(d.fd);
            if (it != open_.end() && it->second.serial == d.serial) answer(d.fd, kGsiReplyBad);
        }
    }

    struct Deadline {
        Clock::time_point at;
        int fd;
        unsigned serial;
    };
    int listen_fd_ = -1, epoll_ = -1;
    std::uint16_t port_ = 0;
    std::unordered_map<int, Connection> open_;
    std::deque<Deadline> deadlines_;  // in the order of the accepts, so the earliest is in front
    unsigned serial_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

}  // namespace

int main() {
    lorvek::testing::GameRecorder recorder;
    GameContext ctx(recorder.host());
    const std::uint16_t port = lorvek::testing::free_loopback_port();
    ctx.gsi_address = "127.0.0.1:" + std::to_string(port);
    ctx.timings.gsi_slice = std::chrono::milliseconds(2000);
    std::atomic<bool> done{false};
    lorvek::testing::BackgroundLoop loop;
    // Slice after slice, as the supervisor runs them.
    boost::asio::co_spawn(
        loop.io(),
        [&]() -> boost::asio::awaitable<void> {
            while (!done) co_await run_cs2_gsi(ctx, IngestSource::Gsi);
        },
        boost::asio::detached);
    PlainServer plain;
    const std::string body = R"({"provider":{"name":"bench"},"map":{"name":"de_dust2"}})";
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    for (int i = 0; i < 200 && !one_post(port, request); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lorvek::bench::Verdict verdict;
    const std::string name = "game-state posts with " + std::to_string(kIdle) + " idle connections";
    if (ctx.timings.gsi_request_bound != kRequestBound) {
        verdict.failed(name, "the listener's request bound is no longer the plain server's");
        std::_Exit(verdict.exit_status());
    }

    int failed = 0, failed_now = 0;
    const double alone = posts_per_second(port, request, failed_now);
    failed += failed_now;
    std::printf("listener alone (information): %.0f posts/s (%d failed)\n", alone, failed_now);
    std::vector<double> listener_runs, plain_runs;
    auto measure = [&](const char* who, std::uint16_t at, std::vector<double>& runs) {
        IdleConnections idle(at);
        runs.push_back(posts_per_second(at, request, failed_now));
        failed += failed_now;
        std::printf("  %s with %d idle connections: %.0f posts/s (%d failed)\n", who, kIdle, runs.back(), failed_now);
        std::fflush(stdout);
    };
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which goes first, so neither always runs on a machine that has just done the other.
        if (round % 2 == 0) measure("listener", port, listener_runs);
        measure("plain server", plain.port(), plain_runs);
        if (round % 2 == 1) measure("listener", port, listener_runs);
    }
    done = true;

    const double ours = median(listener_runs), bare = median(plain_runs);
    std::printf("medians of %d rounds: listener %.0f posts/s, plain server %.0f posts/s\n", kRounds, ours, bare);
    std::fflush(stdout);
    if (failed)
        verdict.failed(name, std::to_string(failed) + " posts were not answered 200");
    else
        verdict.goal(name, ours, bare, "posts/s", "throughput ratio >= 0.90", ours >= bare * kGoal);
    // The loop stops with the program; the last slice is not waited for.
    std::_Exit(verdict.exit_status());
}
