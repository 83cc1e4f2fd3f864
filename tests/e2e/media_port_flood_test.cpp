// Another user of the machine floods the media port (its number can be read in /proc/net/tcp) with
// idle connections while the program runs with a descriptor limit of 1,024: the program keeps its
// descriptors, stays idle, and still records, reads files and serves media.
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/unprivileged.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <algorithm>

using lorvek::testing::DrivenWindow;
using lorvek::testing::wait_for;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr int kFlood = 1100;
constexpr rlim_t kProgramLimit = 1024;

// A flood of idle connections from another user (nobody, when this test runs as root): connected,
// then held without a byte sent (each one the program closes made again) until release() or the
// process's own bound.
class Flood {
public:
    explicit Flood(std::uint16_t port) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            run(port, report[1], hold[0]);
        }
        ::close(report[1]);
        ::close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
    }
    ~Flood() { release(); }

    // The connections made, once all were tried (bounded); -1 when the flood could not run.
    int connected(std::chrono::seconds limit) {
        std::string text;
        const auto bound = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < bound && text.find('\n') == std::string::npos) {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char b[64];
            const ssize_t n = ::read(report_, b, sizeof b);
            if (n <= 0) break;
            text.append(b, static_cast<std::size_t>(n));
        }
        try {
            return std::stoi(text);
        } catch (...) {
            return -1;
        }
    }

    void release() {
        if (pid_ <= 0) return;
        ::close(hold_);
        ::close(report_);
        int status = 0;
        if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s, 20ms)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    [[noreturn]] static void run(std::uint16_t port, int report, int hold) {
        // Room for the flood in this process, then another user's rights for good.
        rlimit room{};
        ::getrlimit(RLIMIT_NOFILE, &room);
        room.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &room);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(lorvek::testing::kUnprivilegedId) != 0 ||
                                 ::setuid(lorvek::testing::kUnprivilegedId) != 0))
            ::_exit(1);
        auto connect_one = [port]() {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
            ::close(fd);
            return -1;
        };
        std::vector<int> fds(kFlood, -1);
        int made = 0;
        for (int& fd : fds)
            if ((fd = connect_one()) >= 0) ++made;
        const std::string line = std::to_string(made) + "\n";
        (void)!::write(report, line.data(), line.size());
        // Held until the test lets go (its end of the pipe closes), 300 s at most. A connection the
        // program closes is made again a second later, so the flood outlasts any idle timeout.
        const auto bound = std::chrono::steady_clock::now() + 300s;
        while (std::chrono::steady_clock::now() < bound) {
            std::vector<pollfd> watch{{hold, POLLIN, 0}};
            for (int fd : fds)
                if (fd >= 0) watch.push_back({fd, POLLIN | POLLRDHUP, 0});
            ::poll(watch.data(), watch.size(), 1000);
            if (watch[0].revents) break;
            for (std::size_t i = 1; i < watch.size(); ++i)
                if (watch[i].revents) {
                    ::close(watch[i].fd);
                    *std::find(fds.begin(), fds.end(), watch[i].fd) = -1;
                }
            std::this_thread::sleep_for(1s);
            for (int& fd : fds)
                if (fd < 0) fd = connect_one();
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int report_ = -1, hold_ = -1;
};

// The program's connections on the media port, from the kernel's table: those it has taken and
// those still waiting in the listen queue (no socket inode yet).
struct PortCount {
    int taken = 0, queued = 0;
};
PortCount count_on_port(std::uint16_t port) {
    PortCount c;
    std::istringstream in(lorvek::testing::read_file_or_empty("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        if (state != "01" || std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
        (inode == 0 ? c.queued : c.taken)++;
    }
    return c;
}

// The process's CPU time (user and system, all threads), in seconds.
double cpu_seconds(pid_t pid) {
    const std::string stat = lorvek::testing::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core the process used over `window`.
double cpu_share(pid_t pid, std::chrono::milliseconds window) {
    const double before = cpu_seconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (cpu_seconds(pid) - before) / wall;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

TEST(MediaPortFlood, AnotherUsersIdleConnectionsLeaveTheProgramIdleAndWorking) {
    // The program (started by the driver) inherits a limit of 1,024 descriptors (the soft limit, the
    // one in force; the hard one stays, since lowering it could not be undone without privileges).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 4096) FAIL() << "the hard descriptor limit here leaves no room for the flood";
    rlimit low{kProgramLimit, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::unique_ptr<DrivenWindow> window;
    try {
        window = std::make_unique<DrivenWindow>(kProgram);
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::string home = window->home.path();
    const pid_t program = lorvek::testing::program_pid(kProgram, home);
    ASSERT_GT(program, 0);
    const std::string limits = lorvek::testing::read_file_or_empty("/proc/" + std::to_string(program) + "/limits");
    const auto line = limits.find("Max open files");
    ASSERT_NE(line, std::string::npos) << limits;
    EXPECT_EQ(std::stoul(limits.substr(line + 14)), kProgramLimit) << limits.substr(line, 80);

    const fs::path root = fs::path(home) / "Videos" / "lorvek";
    fs::create_directories(root / "s");
    std::string data(4096, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::ofstream(root / "s" / "data.bin", std::ios::binary) << data;
    const std::string media = (root / "s" / "data.mp4").string();
    lorvek::testing::run_capture("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 "
                                 "-preset ultrafast 'file:" + media + "'");

    const std::string base = window->driver->run("return window.__lorvek.convertFileSrc('/');").get<std::string>();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(17)));
    const double idle_before = cpu_share(program, 2000ms);

    Flood flood(port);
    ASSERT_EQ(flood.connected(120s), kFlood);
    // The program has looked at every connection: none waits in the queue any more, and it holds
    // no more than its share (a quarter of the limit), the rest closed oldest first.
    ASSERT_TRUE(wait_for([&] { return count_on_port(port).queued == 0; }, 60s));
    EXPECT_LE(count_on_port(port).taken, static_cast<int>(kProgramLimit / 4) + 8);
    EXPECT_LT(open_descriptors(program), kProgramLimit - 64);

    // Idle while the flood holds: no loop spins on the waiting connections.
    const double idle_during = cpu_share(program, 3000ms);
    EXPECT_LT(idle_during, 0.25) << "before the flood: " << idle_before;

    // Files still read, through the bridge and through the media port itself.
    const json answers = window->driver->run(R"(
        const [data, media] = arguments;
        const range = await window.__lorvek.invoke('read_file_range', { filePath: data, offset: 3, len: 5 });
        const bytes = Array.from(new Uint8Array(range));
        const probed = await window.__lorvek.invoke('probe_media_duration', { filePath: media });
        const res = await fetch(window.__lorvek.convertFileSrc(media), { headers: { Range: 'bytes=0-7' } });
        const head = Array.from(new Uint8Array(await res.arrayBuffer()));
        return { bytes, probed, status: res.status, head };)",
                                             json::array({(root / "s" / "data.bin").string(), media}));
    ASSERT_FALSE(answers.contains("thrown")) << answers.dump();
    EXPECT_EQ(answers["bytes"], json::array({100, 101, 102, 103, 104}));
    EXPECT_NEAR(answers["probed"].get<double>(), 2.0, 0.2);
    EXPECT_EQ(answers["status"], 206);
    EXPECT_EQ(answers["head"].size(), 8u);

    // A recording starts, grows and stops.
    const json started = window->driver->run(
        "try { return await window.__lorvek.invoke('start_recording', {config: arguments[0]}); } catch (e) { return {rejected: String(e && e.message || e)}; }",
        json::array({json{{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false}}}));
    ASSERT_EQ(started["recording"], true) << started.dump();
    const std::string capture = (fs::path(started["session_dir"].get<std::string>()) / "capture.mp4").string();
    ASSERT_TRUE(wait_for([&] { return lorvek::testing::media_seconds(capture) >= 1.0; }, 60s));
    const json stopped = window->driver->run(
        "try { await window.__lorvek.invoke('stop_recording'); return {ok: true}; } catch (e) { return {rejected: String(e && e.message || e)}; }");
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_GE(lorvek::testing::media_seconds(capture), 1.0);
    // The flood makes its closed connections again all the while, so the queue is seen empty once the
    // program has taken what came meanwhile: it still takes them after the recording.
    EXPECT_TRUE(wait_for([&] { return count_on_port(port).queued == 0; }, 60s)) << count_on_port(port).queued;

    flood.release();
    window.reset();
}
