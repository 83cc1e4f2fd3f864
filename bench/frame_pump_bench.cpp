// Copies per frame on the frame pump. Ours: the pump's own counters over a real 3 s recording (one
// copy: from the X shared segment into ffmpeg's pipe, by the kernel's write). Baseline, in the same
// run: a pump that first copies each frame into a buffer of its own. Both are also timed per frame,
// writing the same captured frames into a pipe that a reader drains. Goal: one copy per frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands/record_windows.hpp"
#include "platform/screen_capture.hpp"
#include "support/sessions.hpp"

using namespace lorvek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 300;

// Seconds per frame writing kFrames captured frames into a drained pipe, copying first or not.
double timed_pump(platform::Capturer& capturer, bool copy_first) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    std::thread drain([fd = fds[0]] {
        std::vector<char> sink(1 << 20);
        while (::read(fd, sink.data(), sink.size()) > 0) {
        }
        ::close(fd);
    });
    std::vector<std::uint8_t> own;
    double spent = 0;
    for (int i = 0; i < kFrames;) {
        auto f = capturer.next_frame(std::chrono::milliseconds(100));
        if (!f || !*f) continue;
        auto t0 = Clock::now();
        const std::uint8_t* p = (*f)->pixels.data();
        std::size_t n = (*f)->pixels.size();
        if (copy_first) {
            own.assign(p, p + n);
            p = own.data();
        }
        while (n > 0) {
            ssize_t w = ::write(fds[1], p, n);
            if (w <= 0) break;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        spent += std::chrono::duration<double>(Clock::now() - t0).count();
        ++i;
    }
    ::close(fds[1]);
    drain.join();
    return spent / kFrames;
}

}  // namespace

int main() {
    testing::XvfbSession x(kWidth, kHeight);
    testing::TempDir dir;

    commands::RecordingConfig cfg;
    cfg.encoder = commands::EncoderPreference::cpu;
    cfg.framerate = 30;
    cfg.capture_cursor = false;
    commands::NoticeSinks sinks;
    auto rec = commands::start_windows_recorder(cfg, dir.path() + "/capture.mp4", sinks);
    if (!rec) {
        std::fprintf(stderr, "recorder did not start: %s\n", rec.error().c_str());
        return 1;
    }
    auto stats = rec->pump_stats;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    (void)core::runtime::block_on(commands::stop_windows_recorder(std::move(*rec)));
    double written = static_cast<double>(stats->bytes_written.load());
    double ours_copies = written > 0 ? 1.0 + static_cast<double>(stats->bytes_copied.load()) / written : 0;
    const double baseline_copies = 2.0;  // its own buffer, then the pipe

    auto targets = platform::list_capture_targets();
    if (!targets || targets->empty()) return 1;
    auto capturer = platform::build_capturer({targets->front(), 1000, false});
    if (!capturer) return 1;
    // Interleaved rounds, the best of each, so warm-up and load elsewhere do not pick a side.
    double ours_time = 1e9, base_time = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours_time = std::min(ours_time, timed_pump(**capturer, false));
        base_time = std::min(base_time, timed_pump(**capturer, true));
    }

    std::printf("frame pump, %dx%d: %.2f copies per frame over %llu frames; copy-then-write pump %.2f; ratio %.2f "
                "(goal: 1 copy per frame) %s\n",
                kWidth, kHeight, ours_copies, static_cast<unsigned long long>(stats->frames.load()), baseline_copies,
                ours_copies / baseline_copies, ours_copies <= 1.0 ? "met" : "NOT met");
    std::printf("frame pump, write time per frame: %.0f us; copy-then-write %.0f us; ratio %.2f\n", ours_time * 1e6,
                base_time * 1e6, ours_time / base_time);
    return 0;
}
