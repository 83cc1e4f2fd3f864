// Stop latency: from the stop's call to the final sidecar (with its end time) on disk, for captures
// recorded into the default recordings folder of a private home on a private Xvfb. The reference is
// ffmpeg alone recording the same screen with the same encoder settings, stopped by "q" on its input
// and timed to its exit, run in this process on the same display.
//
// Two figures:
// - the stop with the finishing step (the capture rewritten with its length in its header, which the
//   stop hands to the background) on captures of the pair length, against ffmpeg alone stopping
//   captures of the same length, as the ratio of their medians; the two kinds alternate, so neither
//   always goes first (goal <= 1.2: the stop may add at most a fifth to what ffmpeg needs to stop);
// - the stop with the finishing step on a 10-minute capture (goal <= 0.5 s), beside ffmpeg alone
//   stopped after a second of recording.
// The stop without the finishing step, on captures of the pair length, is printed for information and
// judged against nothing. Each median is printed with the spread (min and max) it was taken from.
// LORVEK_BENCH_SHORT=1 runs the same steps on short captures, prints the lines and judges nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/path_grants.hpp"
#include "app/tools.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "support/command_call.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"
#include "verdict.hpp"
#include "support/test_records.hpp"

namespace fs = std::filesystem;
using namespace lorvek;
using namespace std::chrono_literals;
using Json = core::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 640, kHeight = 360;

const bool kShort = [] {
    const char* v = std::getenv("LORVEK_BENCH_SHORT");
    return v && std::string(v) == "1";
}();
const int kPairs = kShort ? 1 : 5;
const auto kPairLength = kShort ? std::chrono::seconds(3) : std::chrono::seconds(5);
const auto kLongLength = kShort ? std::chrono::seconds(5) : std::chrono::seconds(600);
const int kBaselineRuns = kShort ? 1 : 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// "(min 0.041 s, max 0.063 s)": the spread a median was taken from.
std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "(no runs)";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "(min %.3f s, max %.3f s)", *lo, *hi);
    return text;
}

// One recorder of its own, as the program holds one.
struct Recorder {
    ipc::App app{lorvek::test::records()};
    commands::record::RecorderState* state = &app.state<commands::record::RecorderState>();
    fs::path folder;
    bool finish = true;
};

// Starts a recording into the default folder (no folder named: the start takes its default).
bool start(Recorder& r) {
    ipc::Reply started = testing::call_command(
        r.app, "start_recording", Json{{"config", Json{{"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false}}}});
    if (started.kind != ipc::Reply::Kind::json) {
        std::fprintf(stderr, "start failed: %s\n", started.text.c_str());
        return false;
    }
    r.folder = Json::parse(started.text)["session_dir"].get<std::string>();
    return true;
}

// Stops it; seconds from the call until the final sidecar appeared, or a negative value.
double stop(Recorder& r) {
    std::atomic<bool> seen{false};
    Clock::time_point seen_at;
    const auto called = Clock::now();
    std::thread watcher([&] {
        const auto limit = called + 30s;
        while (Clock::now() < limit) {
            auto meta = commands::record::read_sidecar(r.folder);
            if (meta && meta->ended_at_iso) {
                seen_at = Clock::now();
                seen = true;
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    commands::record::StopOptions options;
    options.finish = r.finish ? commands::record::StopOptions::Finish::later : commands::record::StopOptions::Finish::never;
    auto stopped = core::runtime::block_on(commands::record::stop_recorder(*r.state, {}, options));
    watcher.join();
    if (!stopped) std::fprintf(stderr, "stop failed: %s\n", stopped.error().c_str());
    if (!stopped || !seen) return -1;
    return std::chrono::duration<double>(seen_at - called).count();
}

// ffmpeg alone on the same screen and encoder settings, recording for `length`, then "q" to exit; the
// seconds from "q" to its exit, or a negative value. `media` gets the seconds its file holds.
double baseline_stop(const fs::path& file, std::chrono::milliseconds length, double& media) {
    auto child = app::tools::hidden_command(app::tools::resolve_tool_path("ffmpeg"), false)
                     .args({"-hide_banner", "-nostats", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
                            "-video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i",
                            std::getenv("DISPLAY"), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                            "-crf", "23", "-force_key_frames", "expr:gte(t,n_forced*2)", "-sc_threshold", "0", "-an",
                            "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-y",
                            file.string()})
                     .std_in(core::Stdio::pipe)
                     .std_out(core::Stdio::null)
                     .std_err(core::Stdio::null)
                     .spawn();
    if (!child) return -1;
    std::this_thread::sleep_for(length);
    const auto asked = Clock::now();
    (void)child->write_stdin("q");
    child->close_stdin();
    auto status = child->wait_for(15s);
    if (!status) {
        child->kill();
        child->wait();
        return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - asked).count();
    if (auto m = commands::capture::fragmented_mp4_seconds(file)) media = *m;
    return s;
}

}  // namespace

int main() {
    testing::XvfbSession x(kWidth, kHeight);
    testing::TempDir home;
    testing::use_private_home(home.path());
    lorvek::bench::Verdict verdict;

    Recorder recorder;
    // One capture of `length`, stopped with or without the finishing step; the stop's seconds.
    auto one = [&](bool finish, std::chrono::seconds length, double& media) -> double {
        recorder.finish = finish;
        if (!start(recorder)) return -1;
        std::this_thread::sleep_for(length);
        const double s = stop(recorder);
        if (auto m = commands::capture::fragmented_mp4_seconds(recorder.folder / "capture.mp4")) media = *m;
        return s;
    };
    // ffmpeg alone on a capture of `length`; its files go beside the recordings, one per run.
    int ffmpeg_runs = 0;
    auto alone = [&](std::chrono::milliseconds length, double& media) {
        return baseline_stop(fs::path(home.path()) / ("baseline" + std::to_string(ffmpeg_runs++) + ".mp4"), length, media);
    };

    // The judged pairs: the program's stop with finishing and ffmpeg alone, program first in even
    // pairs and ffmpeg first in odd ones; each pair is followed by a stop without finishing, which is
    // only printed.
    std::vector<double> with, ffmpeg_pair, without;
    double with_media = 0, ffmpeg_media = 0, without_media = 0, long_media = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        for (int k = 0; k < 2; ++k) {
            const bool program = (pair % 2 == 0) == (k == 0);
            if (program) {
                const double s = one(true, kPairLength, with_media);
                if (s < 0) {
                    verdict.failed("stop latency", "a recording did not start or stop");
                    return verdict.exit_status();
                }
                with.push_back(s);
            } else {
                const double s = alone(kPairLength, ffmpeg_media);
                if (s < 0) {
                    verdict.failed("stop latency", "ffmpeg alone did not stop");
                    return verdict.exit_status();
                }
                ffmpeg_pair.push_back(s);
            }
        }
        const double s = one(false, kPairLength, without_media);
        if (s < 0) {
            verdict.failed("stop latency", "a recording did not start or stop");
            return verdict.exit_status();
        }
        without.push_back(s);
    }
    const double long_stop = one(true, kLongLength, long_media);
    if (long_stop < 0) {
        verdict.failed("stop latency", "the long recording did not start or stop");
        return verdict.exit_status();
    }
    // When the finishing itself is done: the long capture is a plain MP4 from then on.
    const auto finishing_since = Clock::now();
    const fs::path long_capture = recorder.folder / "capture.mp4";
    while (Clock::now() - finishing_since < 300s) {
        auto boxes = commands::capture::list_top_level_boxes(long_capture);
        if (boxes && !boxes->empty() && std::find(boxes->begin(), boxes->end(), "moof") == boxes->end()) break;
        std::this_thread::sleep_for(10ms);
    }
    std::printf("the long capture (%.0f s of media) was a plain MP4 %.3f s after its stop answered\n", long_media,
                std::chrono::duration<double>(Clock::now() - finishing_since).count());
    std::vector<double> base;
    for (int i = 0; i < kBaselineRuns; ++i) {
        double media = 0;
        const double b = alone(1s, media);
        if (b < 0) {
            verdict.failed("stop latency", "ffmpeg alone did not stop");
            return verdict.exit_status();
        }
        base.push_back(b);
    }

    const double mw = median(with), mf = median(ffmpeg_pair), mo = median(without);
    const char* short_note = kShort ? " (short run, not judged)" : "";
    std::printf("stop latency, call to final sidecar: %zu captures of %.1f s with finishing %.3f s %s; ffmpeg alone, "
                "%zu captures of %.1f s, q to exit %.3f s %s%s\n",
                with.size(), with_media, mw, spread(with).c_str(), ffmpeg_pair.size(), ffmpeg_media, mf,
                spread(ffmpeg_pair).c_str(), short_note);
    std::printf("stop latency, %.0f s capture with finishing %.3f s; ffmpeg alone after 1 s, q to exit %.3f s %s%s\n",
                long_media, long_stop, median(base), spread(base).c_str(), short_note);
    std::printf("for information, judged against nothing: %zu captures of %.1f s without finishing %.3f s %s\n",
                without.size(), without_media, mo, spread(without).c_str());
    // A short run prints the same lines; its figures are not held to the goals.
    const std::string unjudged = kShort ? ", not judged in a short run" : "";
    verdict.goal("stop latency with the finishing step against ffmpeg alone stopping", mw, mf, "s",
                 "ratio <= 1.2" + unjudged, mf > 0 && mw / mf <= 1.2);
    verdict.goal(kShort ? "stop latency on a short capture" : "stop latency on a 10-minute capture", long_stop, median(base), "s",
                 "<= 0.5 s" + unjudged, long_stop <= 0.5);
    return kShort ? 0 : verdict.exit_status();
}
