// Transcode for upload: wall time of the whole command (checks, ffprobe, the skip rule, the encode)
// against the same ffmpeg command line run directly, in the same run. Goal: <= 1.02. The command's
// own cost is about one ffprobe start, so the source is 30 s of 1080p, a short recording. The two runs
// alternate, five of each, and the fastest of each is compared: on a shared machine the spread of
// one encode (a few percent) is larger than the command's own cost, and the fastest run is the one
// least disturbed by it. LORVEK_BENCH_SHORT: 3 s of source, one run of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tools.hpp"
#include "commands/record/state.hpp"
#include "commands/transcode.hpp"
#include "core/log.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
    (void)state.output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
    const TranscodeRequest request{source.string(), std::nullopt, 720, std::nullopt, EncoderPreference::cpu};
    const HardwareProbe none = [](EncoderPreference) { return std::optional<H264Encoder>(); };
    const fs::path direct_out = root / "s" / "direct.mp4";
    const auto direct_args =
        transcode_args(H264Encoder::x264, source.string(), direct_out.string(), transcode_settings({}, 720, {}));

    std::vector<double> ours, direct;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto out = app::tools::ffmpeg_command().args(direct_args).output();
        direct.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!out || !out->status.success()) {
            lorvek::bench::Verdict failed;
            failed.failed("transcode", "the direct ffmpeg run failed");
            return failed.exit_status();
        }

        start = Clock::now();
        auto done = run_transcode(state, request, none);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!done || !done->transcoded) {
            lorvek::bench::Verdict failed;
            failed.failed("transcode", std::string("transcode_for_upload: ") + (done ? "skipped" : done.error()));
            return failed.exit_status();
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(direct.begin(), direct.end());
    const double ratio = ours[0] / direct[0];
    std::printf("transcode_for_upload: fastest %.2f s, median %.2f s; ffmpeg run directly: fastest %.2f s, median %.2f s (%d runs each)\n",
                ours[0], ours[ours.size() / 2], direct[0], direct[direct.size() / 2], rounds);
    lorvek::bench::Verdict verdict;
    verdict.goal("transcode time", ours[0], direct[0], "s", "ratio <= 1.02", ratio <= 1.02);
    return verdict.exit_status();
}
