// Recording control under the page's heaviest flood: the real program in its own window on a
// private Xvfb, a buffered recording, and the mix of support/control_flood.hpp kept in flight from
// the page (30 calls: listings of a root with many sessions, HUD frames, finishes, encoder probes,
// byte and text reads). Each round starts a recording, saves its buffer and stops it; each call is
// timed in the page from its send to its answer.
//
// Figure: the slowest of those answers over the rounds (goal <= 1000 ms, recording control's bound).
// Baseline: ffmpeg alone cutting the last second of the same capture, as a save does, run from this
// process under the same flood: what no save can go below on this machine at that moment.
// LORVEK_BENCH_SHORT=1 runs one round over fewer sessions, prints the line and judges nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/child_process.hpp"
#include "support/control_flood.hpp"
#include "support/page_scripts.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "verdict.hpp"

namespace fs = std::filesystem;
namespace cf = lorvek::testing::control_flood;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGoal = "control under the page's flood";

int run(lorvek::bench::Verdict& verdict) {
    const bool short_run = lorvek::bench::short_mode();
    const int rounds = short_run ? 1 : 5;
    lorvek::testing::DrivenWindow window(LORVEK_BIN_DIR "/lorvek_desktop");
    const fs::path root = fs::path(window.home.path()) / "Videos" / "lorvek";
    const json flood_args = cf::make_flood_files(root, short_run ? 300 : 4000);
    if (flood_args.is_null()) {
        verdict.failed(kGoal, "ffmpeg could not make the captures to finish");
        return verdict.exit_status();
    }
    auto& driver = *window.driver;
    auto timed = [&](const std::string& cmd, json args) { return driver.run(lorvek::testing::page::kTimedCall, json::array({cmd, std::move(args)})); };
    const json config = {{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 15},
                         {"capture_cursor", false}, {"buffer_mode", true}};
    if (driver.run(cf::kFlood, flood_args) != cf::kLanes) {
        verdict.failed(kGoal, "the page's flood did not start");
        return verdict.exit_status();
    }
    (void)lorvek::testing::wait_for([&] {
        return driver.run("const f = window.__flood; return Object.keys(f.ok).length + Object.keys(f.refused).length >= 6;") == true;
    }, 120s);

    double worst = 0, baseline_worst = 0;
    for (int r = 0; r < rounds; ++r) {
        const json started = timed("start_recording", json{{"config", config}});
        if (started["value"]["recording"] != true) {
            verdict.failed(kGoal, "start: " + started.dump());
            return verdict.exit_status();
        }
        const std::string capture = started["value"]["file_path"].get<std::string>();
        if (!lorvek::testing::wait_for_media(capture, 2, 120s)) {
            verdict.failed(kGoal, "the capture never held two seconds");
            return verdict.exit_status();
        }
        const json saved = timed("save_buffer", json{{"seconds", 1}});
        const auto t0 = Clock::now();
        auto cut = lorvek::core::Command("ffmpeg")
                       .args({"-nostdin", "-v", "error", "-y", "-sseof", "-1", "-i", "file:" + capture, "-map", "0", "-c",
                              "copy", "-movflags", "+faststart", "-f", "mp4",
                              "file:" + (fs::path(window.home.path()) / "reference.mp4").string()})
                       .output(120s);
        const double reference = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const json stopped = timed("stop_recording", json::object());
        // A call that does nothing on the main thread: how long the page, the bridge and the main
        // thread themselves take to carry a call under this flood.
        const json bare = timed("clock_sample", json::object());
        if (!saved["value"].is_string() || stopped.contains("rejected") || !cut || !cut->status.success()) {
            verdict.failed(kGoal, "save: " + saved.dump() + ", stop: " + stopped.dump());
            return verdict.exit_status();
        }
        const double s = started["ms"].get<double>(), v = saved["ms"].get<double>(), t = stopped["ms"].get<double>();
        std::printf("round %d: start %.0f ms, save %.0f ms, stop %.0f ms; ffmpeg's cut alone %.0f ms; a bare call %.0f ms\n",
                    r + 1, s, v, t, reference, bare["ms"].get<double>());
        worst = std::max({worst, s, v, t});
        baseline_worst = std::max(baseline_worst, reference);
    }
    const json flood = driver.run("window.__flood.stop = true; return window.__flood;");
    std::printf("the flood: %s\n", flood.dump().c_str());
    verdict.goal(kGoal, worst, baseline_worst, "ms", "<= 1000 ms", worst <= 1000);
    (void)lorvek::testing::wait_for([&] { return driver.run("return window.__flood.lanes;") == 0; }, 120s);
    return verdict.exit_status();
}

}  // namespace

int main() {
    lorvek::bench::Verdict verdict;
    try {
        return run(verdict);
    } catch (const std::exception& e) {
        verdict.failed(kGoal, e.what());
        return verdict.exit_status();
    }
}
