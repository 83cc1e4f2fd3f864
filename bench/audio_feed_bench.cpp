// Audio feed figures, each against a baseline measured in the same run:
//   send-time jitter: how far each 10 ms block arrives from its place on a 10 ms grid, at a client
//     process reading the feed, against an ideal sender that sends one block at each absolute
//     10 ms deadline (goal: p99 within 5 ms)
//   CPU per feed: this process's CPU per second of 8 feeds served to 8 clients while 8 pushers fill
//     them as captures would, against 8 plain senders that encode and send what was pushed every
//     10 ms (goal: ratio <= 2)
// The client is this program run with --client PORT SECONDS: a child process, as the feed requires.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio/audio_feed.hpp"
#include "commands/audio/audio_feed_format.hpp"
#include "core/child_process.hpp"
#include "verdict.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::audio;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes on the wire of the feed header and of what precedes each group of 500 blocks. The client
// only counts bytes, so these must match what the feed writers produce, or every block boundary
// shifts.
constexpr std::size_t kHeaderBytes = 139, kClusterBytes = 20;

// Client: reads the feed and prints the arrival time (µs since connect) of each whole block.
int run_client(int port, int seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    const auto start = Clock::now();
    std::uint64_t total = 0, block = 0;
    std::vector<char> buf(1 << 16);
    std::string out;
    // The time is checked only between reads, so a silent sender can hold the client longer than
    // asked.
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        // One time for the whole read: blocks that arrive together get the same value, which shows
        // up as jitter.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        while (true) {
            // The byte count at which this block is complete. Block 0 ends after the header, one
            // cluster start and one block; block 500 is the first that needs a second cluster
            // start, 501 blocks and 2 * 20 bytes.
            const std::uint64_t end = kHeaderBytes + (block + 1) * kFullBlockOnWire + (block / 500 + 1) * kClusterBytes;
            if (total < end) break;
            out += std::to_string(us) + "\n";
            ++block;
        }
    }
    ::close(fd);
    // Printed only at the end, so that writing to the pipe doesn't disturb the arrival times.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// The client is a child process; a feed serves only the process it was told of (`encoder`).
std::vector<double> client_arrivals(const std::string& self, std::uint16_t port, int seconds,
                                    const EncoderPid& encoder = nullptr) {
    auto child = core::Command(self).args({"--client", std::to_string(port), std::to_string(seconds)})
                     .std_in(core::Stdio::null).std_out(core::Stdio::pipe).spawn();
    std::vector<double> ms;
    if (!child) return ms;
    // The pid exists only once the child is spawned, so the feed is told of it here. For the plain
    // sender the default, no encoder, is passed.
    expect_encoder(encoder, child->pid());
    std::string text;
    char buf[4096];
    // Reads until the child closes its output. This comes before the wait, because a child blocked
    // on a full pipe would never exit.
    for (;;) {
        ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Ten seconds of grace beyond the planned run, then the child is killed so the benchmark can't
    // hang.
    if (!child->wait_for(std::chrono::seconds(seconds + 10))) child->kill();
    std::istringstream in(text);
    for (double us; in >> us;) ms.push_back(us / 1000.0);
    return ms;
}

// p99 of |arrival - i*10 ms - median offset|, in ms.
double p99_jitter(const std::vector<double>& arrivals) {
    // Fewer than 100 blocks, about one second, are too few for a p99. Callers test for NAN to tell
    // a failed read from a figure.
    if (arrivals.size() < 100) return NAN;
    std::vector<double> d;
    // Removes the grid and leaves each block's offset: arrivals at 3, 13 and 24 ms give 3, 3 and
    // 4. The median, 3, is the constant delay since connecting, so the jitter is 0, 0 and 1.
    for (std::size_t i = 0; i < arrivals.size(); ++i) d.push_back(arrivals[i] - 10.0 * static_cast<double>(i));
    std::vector<double> sorted = d;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (auto& x : d) x = std::fabs(x - median);
    std::sort(d.begin(), d.end());
    // The index stays inside the vector: 200 values give 198, and 100 give 99, the last.
    return d[d.size() * 99 / 100];
}

// The ideal sender: one block at every absolute 10 ms deadline, taken from what was pushed.
struct PlainSender {
    int listener = -1;
    std::uint16_t port = 0;
    // Shared with a Pusher, which fills it from its own thread; the Guarded wrapper keeps the two
    // apart.
    SharedSampleQueue queue = std::make_shared<core::Guarded<SampleQueue>>();
    std::atomic<bool> stop{false};
    std::thread thread;

    // The port is left at 0, so the system picks one and getsockname reads it back. Listening
    // starts here rather than in the thread, so a client may connect as soon as the object exists.
    PlainSender() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes a serve() that still waits for a client. The descriptor is
    // closed only after the join, when the thread no longer uses it.
    ~PlainSender() {
        stop = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    // Serves a single client. MSG_NOSIGNAL turns a client that has left into a failed send;
    // without it SIGPIPE would end the whole benchmark.
    void serve() {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        auto header = write_feed_header(48000, 2);
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        MatroskaBlockWriter w;
        w.base_ms = 1'765'000'000'000;
        std::vector<float> block(kBlockSamples);
        std::vector<std::uint8_t> out;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop) {
            // Each deadline is counted from the previous deadline, not from the current time, so a
            // late wake-up doesn't push back the ones after it.
            next.tv_nsec += 10'000'000;
            // clock_nanosleep refuses a tv_nsec of a full second or more, so the excess is
            // carried: 995,000,000 + 10,000,000 becomes one second more and 5,000,000.
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            // Clears the last block's samples, so that whatever the queue can't fill is sent as
            // silence and a block still leaves on time.
            std::fill(block.begin(), block.end(), 0.0f);
            (void)queue->with([&](SampleQueue& q) {
                // Takes at most one block from the front and leaves the rest for the next
                // deadline.
                const std::size_t n = std::min(q.samples.size(), block.size());
                std::copy_n(q.samples.begin(), n, block.begin());
                q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(n));
            });
            out.clear();
            write_feed_block(w, std::span(reinterpret_cast<const std::uint8_t*>(block.data()), kBlockBytes), out);
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
    }
};

// Pushes 10 ms of a tone every 10 ms, as a capture thread does.
struct Pusher {
    // Holds its own share of the queue, so the queue stays alive while the thread pushes, even if
    // the feed is stopped first.
    SharedSampleQueue queue;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Pusher(SharedSampleQueue q) : queue(std::move(q)) {
        thread = std::thread([this] {
            // 960 floats are 480 stereo frames, which is 10 ms at 48,000 Hz.
            std::vector<float> packet(960);
            double phase = 0;
            auto next = Clock::now();
            while (!stop) {
                for (std::size_t i = 0; i < packet.size(); i += 2) {
                    packet[i] = packet[i + 1] = static_cast<float>(0.5 * std::sin(phase));
                    // The phase carries over from packet to packet, so the 440 Hz tone has no
                    // jumps at the packet borders.
                    phase += 2 * M_PI * 440 / 48000;
                }
                push_samples(*queue, packet);
                // Absolute deadlines again: a late pusher catches up without sleeping, so the
                // average stays at one packet every 10 ms.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Pusher() {
        stop = true;
        thread.join();
    }
};

// User plus system time of all threads in this process. The clients are child processes and aren't
// counted, while the pushers are, on both sides of the comparison.
double cpu_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: the child runs this same program and would otherwise start the whole
    // benchmark again.
    if (argc == 4 && std::string(argv[1]) == "--client") return run_client(std::stoi(argv[2]), std::stoi(argv[3]));
    const std::string self = "/proc/self/exe";
    // The resolved path is what the children are started from; /proc/self/exe itself refers to
    // whichever process opens it.
    const std::string me = std::filesystem::read_symlink(self).string();
    // Short mode: a brief run that still measures and prints, judged by nobody.
    const bool short_run = lorvek::bench::short_mode();
    // Two seconds still give about 200 blocks, above the 100 that p99_jitter needs.
    const int kSeconds = short_run ? 2 : 10, kFeeds = short_run ? 2 : 8;

    // Jitter, one feed.
    auto feed = open_audio_feed("bench");
    double ours = NAN, ideal = NAN;
    if (feed) {
        Pusher p(feed->queue);
        ours = p99_jitter(client_arrivals(me, feed->port, kSeconds, feed->encoder));
        // Moves the value out of `feed` but leaves it engaged, so the test below still tells
        // whether the feed opened.
        stop_audio_feed(std::move(*feed));
    }
    {
        PlainSender plain;
        // Declared after `plain`, so the pusher stops before the sender is torn down.
        Pusher p(plain.queue);
        ideal = p99_jitter(client_arrivals(me, plain.port, kSeconds));
    }
    lorvek::bench::Verdict verdict;
    if (!feed) verdict.failed("audio feed send-time jitter p99", "the feed did not open");
    else if (std::isnan(ours)) verdict.failed("audio feed send-time jitter p99", "the client read fewer than 100 blocks of the feed");
    else if (std::isnan(ideal)) verdict.failed("audio feed send-time jitter p99", "the client read fewer than 100 blocks of the ideal sender");
    else verdict.goal("audio feed send-time jitter p99", ours, ideal, "ms", "p99 <= 5 ms", ours <= 5);

    // CPU per feed.
    auto measure = [&](auto make) {
        double before = cpu_self();
        std::vector<std::thread> clients;
        make(clients);
        for (auto& c : clients) c.join();
        // CPU seconds per second of one feed: 4 s of CPU over 10 s and 8 feeds is 4 / 80 = 0.05,
        // or 5% of a core.
        return (cpu_self() - before) / (kSeconds * kFeeds);
    };
    std::size_t opened = 0;
    // Counted by the client threads at the same time, hence atomic.
    std::atomic<int> short_reads{0};
    double feed_cpu = measure([&](std::vector<std::thread>& clients) {
        std::vector<AudioFeed> feeds;
        std::vector<std::unique_ptr<Pusher>> pushers;
        for (int i = 0; i < kFeeds; ++i) {
            auto f = open_audio_feed("bench");
            // A feed that didn't open is skipped here; the check on `opened` below then reports a
            // failure instead of a figure from fewer feeds.
            if (!f) continue;
            pushers.push_back(std::make_unique<Pusher>(f->queue));
            feeds.push_back(std::move(*f));
        }
        opened = feeds.size();
        for (auto& f : feeds)
            clients.emplace_back([&me, &short_reads, kSeconds, port = f.port, encoder = f.encoder] {
                // The jitter is used only to see that the client really read enough; a feed that
                // sent little would look cheap in CPU.
                if (std::isnan(p99_jitter(client_arrivals(me, port, kSeconds, encoder)))) ++short_reads;
            });
        // The clients finish first, then the pushers stop, then the feeds, so every feed is
        // supplied for as long as it is read.
        for (auto& c : clients) c.join();
        clients.clear();
        pushers.clear();
        for (auto& f : feeds) stop_audio_feed(std::move(f));
    });
    double plain_cpu = measure([&](std::vector<std::thread>& clients) {
        std::vector<std::unique_ptr<PlainSender>> senders;
        std::vector<std::unique_ptr<Pusher>> pushers;
        for (int i = 0; i < kFeeds; ++i) {
            senders.push_back(std::make_unique<PlainSender>());
            pushers.push_back(std::make_unique<Pusher>(senders.back()->queue));
        }
        for (auto& s : senders)
            clients.emplace_back([&me, &short_reads, kSeconds, port = s->port] {
                if (std::isnan(p99_jitter(client_arrivals(me, port, kSeconds)))) ++short_reads;
            });
        for (auto& c : clients) c.join();
        clients.clear();
        pushers.clear();
        // Destroyed inside the measured span, as the feeds are stopped inside theirs.
        senders.clear();
    });
    // A ratio counts only if all feeds opened, all clients read enough and the plain senders used
    // some CPU, which also rules out a division by zero. The first condition that fails is the one
    // reported.
    if (opened != static_cast<std::size_t>(kFeeds))
        verdict.failed("audio feed CPU per feed", std::to_string(kFeeds - static_cast<int>(opened)) + " feeds did not open");
    else if (short_reads > 0)
        verdict.failed("audio feed CPU per feed", std::to_string(short_reads.load()) + " clients read fewer than 100 blocks");
    else if (!(plain_cpu > 0))
        verdict.failed("audio feed CPU per feed", "the plain senders used no measurable CPU");
    else
        verdict.goal("audio feed CPU per feed", feed_cpu * 100, plain_cpu * 100, "% of a core", "ratio <= 2",
                     feed_cpu / plain_cpu <= 2);
    // A short run returns 0 whatever the verdict says.
    return short_run ? 0 : verdict.exit_status();
}
