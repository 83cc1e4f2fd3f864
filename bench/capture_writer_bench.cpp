// Throughput of the capture writer (the box filter and its file writes, reading a pipe) against `cat`
// copying the same stream from a pipe into a file, measured in the same run. Goal: >= 0.8.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands/mp4_stream.hpp"
#include "core/child_process.hpp"
#include "support/sessions.hpp"

using namespace lorvek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStreamBytes = 512u << 20;

void put_box(std::vector<std::uint8_t>& out, const char* type, std::size_t payload) {
    std::size_t len = payload + 8;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload, 0x5a);
}

// One fragmented stream as ffmpeg writes it: ftyp, empty moov, then moof + mdat of a few hundred KiB.
std::vector<std::uint8_t> make_stream() {
    std::vector<std::uint8_t> s;
    s.reserve(kStreamBytes + (1 << 20));
    put_box(s, "ftyp", 24);
    put_box(s, "moov", 700);
    for (std::size_t i = 0; s.size() < kStreamBytes; ++i) {
        put_box(s, "moof", 120);
        put_box(s, "mdat", 150000 + (i * 7919) % 300000);
    }
    return s;
}

// Feeds the stream into a pipe from another thread, the way ffmpeg's output arrives.
std::thread feed(const std::vector<std::uint8_t>& stream, int fd) {
    return std::thread([&stream, fd] {
        std::size_t off = 0;
        while (off < stream.size()) {
            ssize_t w = ::write(fd, stream.data() + off, std::min<std::size_t>(stream.size() - off, 65536));
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
    });
}

double ours(const std::vector<std::uint8_t>& stream, const std::string& file) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    auto start = Clock::now();
    std::thread feeder = feed(stream, fds[1]);
    auto written = commands::copy_fragmented_mp4(fds[0], file);
    feeder.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!written || *written != stream.size()) std::fprintf(stderr, "writer wrote less than the stream\n");
    return static_cast<double>(stream.size()) / secs;
}

double cat(const std::vector<std::uint8_t>& stream, const std::string& file) {
    auto start = Clock::now();
    auto child = core::Command("sh").args({"-c", "exec cat > \"$0\"", file}).std_in(core::Stdio::pipe).spawn();
    if (!child) return 0;
    std::thread feeder = feed(stream, child->stdin_pipe().release());
    feeder.join();
    child->wait();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(stream.size()) / secs;
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto stream = make_stream();
    double best_ours = 0, best_cat = 0;
    // Interleaved, each side first in turn, the best of each: the page cache's write-back of one run
    // must not weigh on the other alone.
    for (int round = 0; round < 4; ++round) {
        if (round % 2 == 0) best_ours = std::max(best_ours, ours(stream, dir.path() + "/ours.mp4"));
        best_cat = std::max(best_cat, cat(stream, dir.path() + "/cat.mp4"));
        if (round % 2 == 1) best_ours = std::max(best_ours, ours(stream, dir.path() + "/ours.mp4"));
    }
    double ratio = best_ours / best_cat;
    std::printf("capture writer: %.0f MiB/s; cat into a file: %.0f MiB/s; ratio %.2f (goal >= 0.80) %s\n",
                best_ours / (1 << 20), best_cat / (1 << 20), ratio, ratio >= 0.8 ? "met" : "NOT met");
    return 0;
}
