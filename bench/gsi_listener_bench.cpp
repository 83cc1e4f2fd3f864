// Game-state posts per second through the real listener over loopback, first with nothing else
// connected, then with 500 idle connections held open by another client (re-opened as the listener
// drops them). Both runs are in this process; the figure is their ratio. Goal: at least 0.9.
#include "commands/game/adapters/cs2.hpp"
#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "verdict.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace lorvek::commands::game;
using namespace lorvek::commands::game::adapters;
using Clock = std::chrono::steady_clock;

namespace {

const int kPosts = lorvek::bench::short_mode() ? 200 : 3000;
const int kIdle = lorvek::bench::short_mode() ? 50 : 500;
constexpr double kGoal = 0.9;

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
    const std::string body = R"({"provider":{"name":"bench"},"map":{"name":"de_dust2"}})";
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    for (int i = 0; i < 200 && !one_post(port, request); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    int failed_plain = 0, failed_loaded = 0;
    const double plain = posts_per_second(port, request, failed_plain);

    // 500 idle connections, each re-opened as soon as the listener drops it.
    std::vector<int> idle(kIdle, -1);
    for (int& fd : idle) fd = connect_to(port);
    std::atomic<bool> holding{true};
    std::thread holder([&] {
        while (holding) {
            std::vector<pollfd> fds;
            for (int fd : idle) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                ::close(idle[i]);
                idle[i] = connect_to(port);
            }
        }
    });
    const double loaded = posts_per_second(port, request, failed_loaded);
    holding = false;
    holder.join();
    for (int fd : idle)
        if (fd >= 0) ::close(fd);
    done = true;

    const double ratio = loaded / plain;
    std::printf("gsi posts/s alone: %.0f (%d failed)\n", plain, failed_plain);
    std::printf("gsi posts/s with %d idle connections held open: %.0f (%d failed)\n", kIdle, loaded, failed_loaded);
    std::fflush(stdout);
    lorvek::bench::Verdict verdict;
    const std::string name = "game-state posts with " + std::to_string(kIdle) + " idle connections";
    if (failed_plain || failed_loaded)
        verdict.failed(name, std::to_string(failed_plain + failed_loaded) + " posts were not answered 200");
    else
        verdict.goal(name, loaded, plain, "posts/s", "throughput ratio >= 0.90", ratio >= kGoal);
    // The loop stops with the program; the last slice is not waited for.
    std::_Exit(verdict.exit_status());
}
