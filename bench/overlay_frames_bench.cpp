// Frames per second the overlay client hands to a child that reads them (sorted serialisation, the
// liveness check, the bounded non-blocking write), against a plain client that serialises each frame
// as it comes and writes it with a blocking write to the same kind of child.
#include "commands/overlay/overlay.hpp"
#include "core/child_process.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace lorvek;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr auto kRun = std::chrono::seconds(2);

// A frame of the size the interface sends during a pull: the HUD, the night banner, alerts, toasts.
core::json::Value sample_frame() {
    return core::json::parse_strict(R"({
      "v": 1, "anchor": "bottom-right", "offset": 24, "scale": 1.25, "monitor": null,
      "hud": {"state": "recording", "elapsed_ms": 734512, "segment": "Pull 14", "presence": ["Aria", "Bram", "Cyd", "Dov", "Eli", "Fen", "Gus", "Hal"]},
      "night": {"title": "Savage night 3", "subtitle": "Week 4, Tuesday"},
      "alerts": [{"id": "a1", "text": "Buffer is almost full", "level": "warn"}],
      "toasts": [{"id": "t1", "text": "Marker placed: death", "at_ms": 1765812345678}, {"id": "t2", "text": "Segment 14 ended", "at_ms": 1765812346678}]
    })").value();
}

}  // namespace

int main() {
    lorvek::testing::TempDir dir;
    fs::path program = fs::path(dir.path()) / "lorvek-overlay";
    std::ofstream(program) << "#!/bin/sh\nexec cat > /dev/null\n";
    fs::permissions(program, fs::perms::owner_all);
    core::json::Value frame = sample_frame();

    std::string line = commands::overlay::frame_line(frame).value() + "\n";
    auto child = core::Command(program).std_in(core::Stdio::pipe).std_out(core::Stdio::null).spawn().value();
    long baseline_frames = 0;
    bool baseline_broke = false;
    for (auto end = Clock::now() + kRun; Clock::now() < end; ++baseline_frames)
        if (!child.write_stdin(core::json::write_compact(frame).value() + "\n")) {
            baseline_broke = true;
            break;
        }
    child.close_stdin();
    child.wait();

    commands::overlay::OverlayState state;
    commands::overlay::OverlayPlaces places{fs::path(dir.path()), std::nullopt};
    long frames = 0, failures = 0;
    for (auto end = Clock::now() + kRun; Clock::now() < end; ++frames)
        if (!commands::overlay::render_overlay_frame(state, places, frame)) ++failures;
    commands::overlay::stop_overlay(state);

    double seconds = std::chrono::duration<double>(kRun).count();
    double fps = static_cast<double>(frames) / seconds;
    double baseline_fps = static_cast<double>(baseline_frames) / seconds;
    lorvek::bench::Verdict verdict;
    const char* name = "overlay frames handed to a reading child";
    std::printf("%zu-byte frame line\n", line.size());
    if (baseline_broke) {
        verdict.failed(name, "the plain client's write failed after " + std::to_string(baseline_frames) + " frames");
    } else if (failures > 0) {
        verdict.failed(name, std::to_string(failures) + " of " + std::to_string(frames) + " frames were not handed over");
    } else if (frames == 0 || baseline_frames == 0) {
        verdict.failed(name, "no frame was handed over");
    } else {
        // A sorted copy, a liveness check and a non-blocking write per frame may cost up to 4x; 600 frames/s is
        // ten times a 60 Hz interface.
        verdict.goal(name, fps, baseline_fps, "frames/s", "ratio >= 0.25 and >= 600 frames/s",
                     fps / baseline_fps >= 0.25 && fps >= 600);
    }
    return verdict.exit_status();
}
