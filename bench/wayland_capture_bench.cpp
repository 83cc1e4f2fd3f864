// Recording on Wayland, on a private headless sway with its real screen-cast portal, measured in the
// same run against GStreamer reading the same portal node:
//   CPU per recorded second of the recorder (this process plus its ffmpeg) against
//   `pipewiresrc ! videoconvert ! x264enc` (same speed preset, size and frame rate)   (goal <= 1.0)
//   start request to first frame with a kept grant, a capturer that may not ask        (goal <= 0.5 s;
//   the goal is absolute, printed in the baseline's place)
// The screen changes all the time (sway's background colour is switched from a helper shell inside
// sway), so both sides receive the same stream of new frames.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "commands/capture/record_windows.hpp"
#include "core/child_process.hpp"
#include "core/json.hpp"
#include "platform/screen_capture.hpp"
#include "support/sessions.hpp"
#include "support/wayland_stack.hpp"
#include "process_cpu.hpp"
#include "verdict.hpp"

using namespace lorvek;
using lorvek::bench::process_cpu;
using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using Clock = std::chrono::steady_clock;

namespace {

const bool kShort = lorvek::bench::short_mode();
const int kWidth = kShort ? 320 : 1280, kHeight = kShort ? 180 : 720;
const int kSeconds = kShort ? 3 : 8;
constexpr auto kWarmUp = std::chrono::seconds(2);

double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}


// CPU per second of `pid` (and of this process, when asked) from the warm-up to the end.
double running_rate(pid_t pid, bool with_self, Clock::time_point started) {
    std::this_thread::sleep_until(started + kWarmUp);
    auto t0 = Clock::now();
    double c0 = process_cpu(pid) + (with_self ? self_cpu() : 0);
    std::this_thread::sleep_until(started + std::chrono::seconds(kSeconds));
    auto t1 = Clock::now();
    double p1 = process_cpu(pid);
    if (p1 < 0) return -1;
    double c1 = p1 + (with_self ? self_cpu() : 0);
    return (c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
}

RecordingConfig config(bool by_hand, std::optional<std::string> grant) {
    RecordingConfig c;
    c.encoder = EncoderPreference::cpu;
    c.encoder_preset = "ultrafast";
    c.framerate = 30;
    c.capture_cursor = false;
    c.video_source_kind = VideoSourceKind::portal;
    c.portal_chooser = by_hand;
    c.portal_restore_token = std::move(grant);
    return c;
}

// The portal's stream node, as PipeWire lists it.
std::optional<std::uint32_t> portal_node(const testing::WaylandStack& stack) {
    auto dump = core::json::parse_strict(stack.run("timeout 10 pw-dump"));
    if (!dump || !dump->is_array()) return std::nullopt;
    for (const auto& o : *dump) {
        if (!o.contains("info") || !o["info"].is_object() || !o["info"].contains("props")) continue;
        const auto& props = o["info"]["props"];
        if (props.contains("media.class") && props["media.class"] == "Video/Source") return o["id"].get<std::uint32_t>();
    }
    return std::nullopt;
}

}  // namespace

int main() {
    lorvek::bench::Verdict verdict;
    testing::WaylandStack stack({.width = kWidth, .height = kHeight});
    stack.export_environment();
    // A picture that never stands still: the background colour switched ten times a second.
    stack.exec_in_sway("sh -c 'while :; do swaymsg -q output \"*\" bg \"#20c040\" solid_color; sleep 0.05; "
                       "swaymsg -q output \"*\" bg \"#c02080\" solid_color; sleep 0.05; done'");
    testing::TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";

    // Ours: the whole recorder, chosen by hand once; that start's grant is kept for the next.
    double ours = -1;
    std::optional<std::string> grant;
    {
        tools::NoticeSinks sinks;
        auto started = Clock::now();
        auto rec = start_windows_recorder(config(true, std::nullopt), file, sinks);
        if (!rec) {
            verdict.failed("wayland capture cpu", "the recorder did not start: " + rec.error());
            return verdict.exit_status();
        }
        if (rec->portal_grant) grant = rec->portal_grant->restore_token;
        ours = running_rate(rec->child->pid(), true, started);
        (void)core::runtime::block_on(stop_windows_recorder(std::move(*rec)));
    }

    // The reference on the same portal stream: a session held open by a capturer of ours that is never
    // read, and GStreamer on its node.
    double reference = -1;
    {
        auto held = platform::build_capturer({{platform::CaptureTargetKind::portal}, 30, false, {grant, false, {}}});
        if (!held) {
            verdict.failed("wayland capture cpu", "the reference's portal session did not start: " + held.error().detail);
            return verdict.exit_status();
        }
        if (auto g = (*held)->portal_grant()) grant = g->restore_token;
        auto node = portal_node(stack);
        if (!node) {
            verdict.failed("wayland capture cpu", "the portal's node was not found");
            return verdict.exit_status();
        }
        const std::string pipeline =
            "pipewiresrc path=" + std::to_string(*node) + " do-timestamp=true ! videorate ! video/x-raw,framerate=30/1 ! "
            "videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast ! mp4mux fragment-duration=2000 ! "
            "filesink location=" + dir.path() + "/reference.mp4";
        auto started = Clock::now();
        auto gst = core::Command("/usr/bin/gst-launch-1.0").arg("-q").arg("-e").args([&] {
            std::vector<std::string> a;
            std::istringstream words(pipeline);
            for (std::string w; words >> w;) a.push_back(w);
            return a;
        }()).std_out(core::Stdio::null).std_err(core::Stdio::null).spawn();
        if (!gst) {
            verdict.failed("wayland capture cpu", "gst-launch-1.0 did not start: " + gst.error());
            return verdict.exit_status();
        }
        reference = running_rate(gst->pid(), false, started);
        gst->kill();
        (void)gst->wait();
        (*held)->stop();
    }
    if (ours > 0 && reference > 0)
        verdict.goal("wayland capture cpu", ours, reference, "CPU s per s", "ratio <= 1.0", ours / reference <= 1.0);
    else
        verdict.failed("wayland capture cpu", "a run recorded nothing");

    // Start request to first frame with the kept grant: a capturer that may not ask.
    auto asked = Clock::now();
    auto again = platform::build_capturer({{platform::CaptureTargetKind::portal}, 30, false, {grant, false, {}}});
    if (!again) {
        verdict.failed("wayland start with kept grant", again.error().detail);
        return verdict.exit_status();
    }
    double first_frame = -1;
    while (Clock::now() - asked < std::chrono::seconds(10)) {
        auto f = (*again)->next_frame(std::chrono::milliseconds(50));
        if (!f) break;
        if (*f) {
            first_frame = std::chrono::duration<double>(Clock::now() - asked).count();
            break;
        }
    }
    (*again)->stop();
    if (first_frame < 0) verdict.failed("wayland start with kept grant", "no frame within 10 s");
    else verdict.goal("wayland start with kept grant", first_frame, 0.5, "s", "<= 0.5 s", first_frame <= 0.5);
    if (stack.chooser_asks() != 1) std::printf("note: the chooser was asked %d times\n", stack.chooser_asks());
    return verdict.exit_status();
}
