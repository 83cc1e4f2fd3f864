// Stop latency: from the stop_recording call to the final sidecar (with its end time) on disk, median
// over 10 one-second recordings of a private Xvfb (goal <= 0.5 s). Baseline, in the same run: ffmpeg
// alone recording the same screen with the same encoder settings, from "q" on its input to its exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "app/tools.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/record/sidecar.hpp"
#include "commands/record/state.hpp"
#include "ipc/dispatcher.hpp"
#include "support/command_call.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

namespace fs = std::filesystem;
using namespace lorvek;
using namespace std::chrono_literals;
using Json = core::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 10;
constexpr int kWidth = 640, kHeight = 360;

ipc::Reply call(app::App& app, const std::string& name, Json args) { return testing::call_command(app, name, std::move(args)); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// One stop through the dispatcher; seconds until the final sidecar appeared, or a negative value.
double our_stop(app::App& app, const std::string& root) {
    ipc::Reply started = call(app, "start_recording",
                              Json{{"config", Json{{"output_dir", root}, {"encoder", "cpu"}, {"framerate", 30},
                                                   {"capture_cursor", false}}}});
    if (started.kind != ipc::Reply::Kind::json) {
        std::fprintf(stderr, "start failed: %s\n", started.text.c_str());
        return -1;
    }
    const fs::path folder = Json::parse(started.text)["session_dir"].get<std::string>();
    std::this_thread::sleep_for(1s);
    std::atomic<bool> seen{false};
    Clock::time_point seen_at;
    const auto called = Clock::now();
    std::thread watcher([&] {
        const auto limit = called + 30s;
        while (Clock::now() < limit) {
            auto meta = commands::record::read_sidecar(folder);
            if (meta && meta->ended_at_iso) {
                seen_at = Clock::now();
                seen = true;
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    ipc::Reply stopped = call(app, "stop_recording", Json::object());
    watcher.join();
    if (stopped.kind != ipc::Reply::Kind::json || !seen) return -1;
    return std::chrono::duration<double>(seen_at - called).count();
}

// ffmpeg alone on the same screen and encoder settings: "q" to exit.
double baseline_stop(const std::string& dir, int run) {
    auto child = app::tools::hidden_command(app::tools::resolve_tool_path("ffmpeg"), false)
                     .args({"-hide_banner", "-nostats", "-f", "x11grab", "-framerate", "30", "-video_size",
                            std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", std::getenv("DISPLAY"),
                            "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23",
                            "-force_key_frames", "expr:gte(t,n_forced*2)", "-an", "-f", "mp4", "-movflags",
                            "frag_keyframe+empty_moov+default_base_moof", "-y",
                            dir + "/baseline" + std::to_string(run) + ".mp4"})
                     .std_in(core::Stdio::pipe)
                     .std_out(core::Stdio::null)
                     .std_err(core::Stdio::null)
                     .spawn();
    if (!child) return -1;
    std::this_thread::sleep_for(1s);
    const auto asked = Clock::now();
    (void)child->write_stdin("q");
    child->close_stdin();
    auto status = child->wait_for(15s);
    if (!status) {
        child->kill();
        child->wait();
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - asked).count();
}

}  // namespace

int main() {
    testing::XvfbSession x(kWidth, kHeight);
    testing::TempDir dir;
    testing::ScopedEnv timeline("LORVEK_TIMELINE_LOG", dir.path() + "/timeline.log");
    app::App app;
    app.manage(std::make_shared<commands::record::RecorderState>());

    std::vector<double> ours, base;
    for (int i = 0; i < kRuns; ++i) {
        const double o = our_stop(app, dir.path() + "/root");
        const double b = baseline_stop(dir.path(), i);
        if (o < 0 || b < 0) {
            lorvek::bench::Verdict failed;
            failed.failed("stop latency", "run " + std::to_string(i) + " failed (" + (o < 0 ? "ours" : "baseline") + ")");
            return failed.exit_status();
        }
        ours.push_back(o);
        base.push_back(b);
    }
    const double m = median(ours), mb = median(base);
    std::printf("stop latency, call to final sidecar, median of %d: %.3f s; ffmpeg alone, q to exit: %.3f s\n", kRuns, m, mb);
    lorvek::bench::Verdict verdict;
    verdict.goal("stop latency", m, mb, "s", "<= 0.5 s", m <= 0.5);
    return verdict.exit_status();
}
