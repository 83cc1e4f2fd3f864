// Copies per frame on the frame pump. Ours: the pump's own counters over a real 3 s recording. Large
// frames, converted to 4:2:0 on the way, go into ffmpeg's pipe as page references (vmsplice), so the
// one copy of the piped bytes left is ffmpeg's read. Baseline, counted in the same run: a pump that copies each frame into a
// buffer of its own and writes that, its copies counted byte by byte as it hands the same captured
// frames to a pipe that a reader drains. Both are also timed per frame. Goal: one copy per frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "commands/capture/record_windows.hpp"
#include "platform/screen_capture.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
const int kFrames = lorvek::bench::short_mode() ? 30 : 300;

struct PumpRun {
    double seconds_per_frame = 0;
    double copies_per_frame = 0;  // bytes copied (own buffer, write into the pipe, the reader's read) / frame bytes
    bool whole = false;           // every frame went through whole
};

// Writes kFrames captured frames into a drained pipe, copying first or not, counting the copies.
PumpRun timed_pump(platform::Capturer& capturer, bool copy_first) {
    PumpRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    std::atomic<std::uint64_t> read_bytes{0};
    std::thread drain([fd = fds[0], &read_bytes] {
        std::vector<char> sink(1 << 20);
        ssize_t n;
        while ((n = ::read(fd, sink.data(), sink.size())) > 0) read_bytes += static_cast<std::uint64_t>(n);
        ::close(fd);
    });
    std::uint64_t frame_bytes = 0, copied = 0, handed = 0;
    bool short_write = false;
    std::vector<std::uint8_t> own;
    double spent = 0;
    for (int i = 0; i < kFrames;) {
        auto f = capturer.next_frame(std::chrono::milliseconds(100));
        if (!f || !*f) continue;
        auto t0 = Clock::now();
        const std::uint8_t* p = (*f)->pixels.data();
        std::size_t n = (*f)->pixels.size();
        frame_bytes += n;
        if (copy_first) {
            own.assign(p, p + n);
            p = own.data();
            copied += n;
        }
        while (n > 0) {
            iovec iov{const_cast<std::uint8_t*>(p), n};
            ssize_t w = copy_first ? ::write(fds[1], p, n) : ::vmsplice(fds[1], &iov, 1, 0);
            if (w <= 0) {
                short_write = true;
                break;
            }
            if (copy_first) copied += static_cast<std::uint64_t>(w);  // write() copies into the pipe
            handed += static_cast<std::uint64_t>(w);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        spent += std::chrono::duration<double>(Clock::now() - t0).count();
        ++i;
    }
    ::close(fds[1]);
    drain.join();
    // Only what really went through counts: a short write or a short read is a failed run.
    run.whole = !short_write && handed == frame_bytes && read_bytes.load() == frame_bytes && frame_bytes > 0;
    run.seconds_per_frame = spent / kFrames;
    run.copies_per_frame = frame_bytes ? static_cast<double>(copied + read_bytes.load()) / static_cast<double>(frame_bytes) : 0;
    return run;
}

}  // namespace

int main() {
    lorvek::bench::Verdict verdict;
    testing::XvfbSession x(kWidth, kHeight);
    testing::TempDir dir;

    commands::capture::RecordingConfig cfg;
    cfg.encoder = commands::capture::EncoderPreference::cpu;
    cfg.framerate = 30;
    cfg.capture_cursor = false;
    commands::tools::NoticeSinks sinks;
    auto rec = commands::capture::start_windows_recorder(cfg, dir.path() + "/capture.mp4", sinks);
    if (!rec) {
        verdict.failed("frame pump copies", "recorder did not start: " + rec.error());
        return verdict.exit_status();
    }
    auto stats = rec->pump_stats;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto stopped = core::runtime::block_on(commands::capture::stop_windows_recorder(std::move(*rec)));
    const double written = static_cast<double>(stats->bytes_written.load());
    const auto frames = stats->frames.load();

    auto targets = platform::list_capture_targets();
    if (!targets || targets->empty()) {
        verdict.failed("frame pump copies", "no capture target for the baseline pump");
        return verdict.exit_status();
    }
    auto capturer = platform::build_capturer({targets->front(), 1000, false});
    if (!capturer) {
        verdict.failed("frame pump copies", "no capturer for the baseline pump");
        return verdict.exit_status();
    }
    // Interleaved rounds, the best of each, so warm-up and load elsewhere do not pick a side.
    PumpRun ours_run, base_run;
    double ours_time = 1e9, base_time = 1e9;
    bool whole = true;
    for (int round = 0; round < 3; ++round) {
        ours_run = timed_pump(**capturer, false);
        base_run = timed_pump(**capturer, true);
        whole = whole && ours_run.whole && base_run.whole;
        ours_time = std::min(ours_time, ours_run.seconds_per_frame);
        base_time = std::min(base_time, base_run.seconds_per_frame);
    }

    if (!stopped || written <= 0 || frames == 0) {
        verdict.failed("frame pump copies", !stopped ? "the recording did not stop: " + stopped.error() : "no frame was pumped");
    } else if (stats->bytes_written.load() != frames * static_cast<std::uint64_t>(kWidth) * kHeight * 3u / 2u) {
        verdict.failed("frame pump copies", "the pump wrote short frames");
    } else if (!whole) {
        verdict.failed("frame pump copies", "a baseline pump run lost bytes");
    } else {
        // Per frame: one copy by the reader, one more for every byte this process wrote (not spliced),
        // and one for every byte it copied into a buffer of its own.
        const double ours_copies = 1.0 + (written - static_cast<double>(stats->bytes_spliced.load()) +
                                          static_cast<double>(stats->bytes_copied.load())) / written;
        std::printf("frame pump, %dx%d: %.2f copies per frame over %llu frames; copy-then-write pump %.2f (counted)\n",
                    kWidth, kHeight, ours_copies, static_cast<unsigned long long>(frames), base_run.copies_per_frame);
        verdict.goal("frame pump copies per frame", ours_copies, base_run.copies_per_frame, "copies", "<= 1", ours_copies <= 1.0);
    }
    if (whole) {
        std::printf("frame pump, hand-over time per frame: %.0f us; copy-then-write %.0f us; ratio %.2f\n", ours_time * 1e6,
                    base_time * 1e6, ours_time / base_time);
    }
    return verdict.exit_status();
}
