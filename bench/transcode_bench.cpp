// Transcode for upload: the CPU time of the whole command (checks, ffprobe, the skip rule, the
// encode: this process and every child it started) against the same ffmpeg command line run directly,
// in the same run. Goal: <= 1.02. The command's own cost is about one ffprobe start, so the source is
// 30 s of 1080p, a short recording. CPU time, not wall time: on a shared machine an encode's wall
// time moves by tens of percent with what else runs, while the work it does stays put, and that work
// is what the command adds. The runs alternate in pairs (five; one in LORVEK_BENCH_SHORT, with 3 s of
// source) and the median of the pairs' ratios is the figure. Wall times are printed beside.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tools.hpp"
#include "commands/record/state.hpp"
#include "commands/media/transcode.hpp"
#include "core/log.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::media;
using namespace lorvek::commands::capture;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// CPU seconds of this process and of its reaped children so far.
double cpu_so_far() {
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    struct rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return secs(self.ru_utime) + secs(self.ru_stime) + secs(children.ru_utime) + secs(children.ru_stime);
}

}  // namespace

int main() {
    testing::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "rec";
    fs::create_directories(root / "s");
    const fs::path source = root / "s" / "capture.mkv";
    const bool short_run = lorvek::bench::short_mode();
    const std::string secs = short_run ? "3" : "30";
    testing::run_capture("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + secs +
                         " -f lavfi -i sine=duration=" + secs + " -c:v libx264 -preset ultrafast -qp 0 -c:a aac '" +
                         source.string() + "'");
    const int rounds = short_run ? 1 : 5;
    core::log::target(kTranscodeTarget)->set_level(spdlog::level::warn);

    record::RecorderState state;
    app::PathGrants grants;
    (void)state.output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
    const TranscodeRequest request{source.string(), std::nullopt, 720, std::nullopt, EncoderPreference::cpu};
    const HardwareProbe none = [](EncoderPreference) { return std::optional<H264Encoder>(); };
    const fs::path direct_out = root / "s" / "direct.mp4";
    const auto direct_args =
        transcode_args(H264Encoder::x264, source.string(), direct_out.string(), transcode_settings({}, 720, {}));

    std::vector<double> ours, direct, ours_cpu, direct_cpu, ratios;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        double cpu0 = cpu_so_far();
        auto out = app::tools::ffmpeg_command().args(direct_args).output();
        direct.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        direct_cpu.push_back(cpu_so_far() - cpu0);
        if (!out || !out->status.success()) {
            lorvek::bench::Verdict failed;
            failed.failed("transcode", "the direct ffmpeg run failed");
            return failed.exit_status();
        }

        start = Clock::now();
        cpu0 = cpu_so_far();
        auto done = run_transcode(state, grants, request, none);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ours_cpu.push_back(cpu_so_far() - cpu0);
        if (!done || !done->transcoded) {
            lorvek::bench::Verdict failed;
            failed.failed("transcode", std::string("transcode_for_upload: ") + (done ? "skipped" : done.error()));
            return failed.exit_status();
        }
        ratios.push_back(ours_cpu.back() / direct_cpu.back());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The pair whose ratio is the median gives the figure and the baseline.
    const double ratio = median(ratios);
    const std::size_t at = static_cast<std::size_t>(std::find(ratios.begin(), ratios.end(), ratio) - ratios.begin());
    std::printf("transcode_for_upload: CPU %.2f s (wall median %.2f s); ffmpeg run directly: CPU %.2f s (wall median %.2f s); "
                "pair ratios",
                ours_cpu[at], median(ours), direct_cpu[at], median(direct));
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf(" (%d pairs)\n", rounds);
    lorvek::bench::Verdict verdict;
    verdict.goal("transcode CPU time", ours_cpu[at], direct_cpu[at], "s", "ratio <= 1.02", ratio <= 1.02);
    return verdict.exit_status();
}
