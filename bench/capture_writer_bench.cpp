// Throughput of the capture writer (the box filter and its file writes, reading a pipe) against `cat`
// copying the same stream from a pipe into a file, measured in the same run. Goal: >= 0.8.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands/capture/mp4_stream.hpp"
#include "core/child_process.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek;
using Clock = std::chrono::steady_clock;

namespace {

const std::size_t kStreamBytes = lorvek::bench::short_mode() ? 32u << 20 : 512u << 20;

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
    if (pipe(fds) != 0) return -1;
    auto start = Clock::now();
    std::thread feeder = feed(stream, fds[1]);
    auto written = commands::capture::copy_fragmented_mp4(fds[0], file);
    feeder.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // A short write is a failed run: it must not count the whole stream.
    if (!written || *written != stream.size() || std::filesystem::file_size(file) != stream.size()) {
        std::fprintf(stderr, "writer wrote less than the stream\n");
        return -1;
    }
    return static_cast<double>(stream.size()) / secs;
}

double cat(const std::vector<std::uint8_t>& stream, const std::string& file) {
    auto start = Clock::now();
    auto child = core::Command("sh").args({"-c", "exec cat > \"$0\"", file}).std_in(core::Stdio::pipe).spawn();
    if (!child) return -1;
    std::thread feeder = feed(stream, child->stdin_pipe().release());
    feeder.join();
    const auto status = child->wait();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!status.success() || std::filesystem::file_size(file) != stream.size()) return -1;
    return static_cast<double>(stream.size()) / secs;
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto stream = make_stream();
    double best_ours = 0, best_cat = 0;
    // Interleaved, each side first in turn, the best of each: the page cache's write-back of one run
    // must not weigh on the other alone.
    lorvek::bench::Verdict verdict;
    bool failed = false;
    for (int round = 0; round < 4 && !failed; ++round) {
        double o = -1, c = -1;
        if (round % 2 == 0) o = ours(stream, dir.path() + "/ours.mp4");
        c = cat(stream, dir.path() + "/cat.mp4");
        if (round % 2 == 1) o = ours(stream, dir.path() + "/ours.mp4");
        failed = o < 0 || c < 0;
        best_ours = std::max(best_ours, o);
        best_cat = std::max(best_cat, c);
    }
    if (failed) {
        verdict.failed("capture writer throughput", "a run wrote short or failed");
        return verdict.exit_status();
    }
    const double ratio = best_ours / best_cat;
    std::printf("capture writer: %.0f MiB/s; cat into a file: %.0f MiB/s\n", best_ours / (1 << 20), best_cat / (1 << 20));
    verdict.goal("capture writer throughput", best_ours / (1 << 20), best_cat / (1 << 20), "MiB/s", "ratio >= 0.80", ratio >= 0.8);
    return verdict.exit_status();
}
