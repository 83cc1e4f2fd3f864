// Copies per frame on the frame pump. Ours: the pump's own counters over a real 3 s recording. Large
// frames go into ffmpeg's pipe as page references (vmsplice), so the one copy left is ffmpeg's read
// out of the X shared segment. Baseline, in the same run: a pump that copies each frame into a buffer
// of its own and writes that (three copies: its buffer, the pipe, the reader). Both are also timed per
// frame, handing the same captured frames to a pipe that a reader drains. Goal: one copy per frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/uio.h>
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
            iovec iov{const_cast<std::uint8_t*>(p), n};
            ssize_t w = copy_first ? ::write(fds[1], p, n) : ::vmsplice(fds[1], &iov, 1, 0);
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
    // Per frame: one copy by the reader, one more for every byte this process wrote (not spliced),
    // and one for every byte it copied into a buffer of its own.
    double ours_copies =
        written > 0 ? 1.0 + (written - static_cast<double>(stats->bytes_spliced.load()) +
                             static_cast<double>(stats->bytes_copied.load())) / written
                    : 0;
    const double baseline_copies = 3.0;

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
    std::printf("frame pump, hand-over time per frame: %.0f us; copy-then-write %.0f us; ratio %.2f\n", ours_time * 1e6,
                base_time * 1e6, ours_time / base_time);
    return 0;
}
