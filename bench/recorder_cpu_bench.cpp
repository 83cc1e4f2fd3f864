// CPU per recorded second of the recorder (this process plus its ffmpeg) against ffmpeg's own x11grab
// alone with the same encoder settings, on a private Xvfb, measured in the same run.
//   x11grab path: our x11grab command line, with our writer and stderr threads (goal <= 1.05)
//   frame pipe:   the whole recorder on x264 (XShm frames, pump, writer)     (goal <= 1.20)
// The goals are on the running cost: CPU from 2 s after the start to the stop, per second, read from
// /proc for the live ffmpeg and from getrusage for this process. What a start costs once (the recorder's
// "-version" check, loading ffmpeg) does not grow with the recording; it is printed apart, together
// with each path's figure over the whole run, start and stop included.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tools.hpp"
#include "commands/capture/capture_args.hpp"
#include "commands/capture/ffmpeg_child.hpp"
#include "commands/capture/ffmpeg_output.hpp"
#include "commands/capture/record_windows.hpp"
#include "support/sessions.hpp"
#include "process_cpu.hpp"
#include "verdict.hpp"

using namespace lorvek;
using lorvek::bench::process_cpu;
using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace lorvek::commands::tools;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
const int kSeconds = lorvek::bench::short_mode() ? 3 : 8;
constexpr auto kWarmUp = std::chrono::seconds(2);

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double cpu_now() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }


double duration_of(const std::string& file) {
    try {
        return std::stod(testing::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'"));
    } catch (...) {
        return -1;  // nothing recorded: no figure
    }
}

struct Run {
    double running = -1;  // CPU s per s while recording, after the warm-up
    double own = 0;       // of that, this process's
    double whole = -1;    // CPU s per recorded s over the whole run, start and stop included
    double start = -1;    // CPU s spent until the path's first sample (start, load, warm-up)
};

// Samples the path's CPU (ffmpeg's own plus, when `with_self`, this process's) over the recording's
// running part: from kWarmUp after `started` to kSeconds after it.
struct RunningWindow {
    pid_t ffmpeg;
    bool with_self;
    double before;  // cpu_now() before the start
    Clock::time_point t0, t1;
    double c0 = -1, c1 = -1;
    double self0 = 0, self1 = 0;
    double until_t0 = -1;  // everything spent from `before` to t0: this process, reaped children, ffmpeg

    double sample() const {
        double f = process_cpu(ffmpeg);
        return f < 0 ? -1 : f + (with_self ? cpu_seconds(RUSAGE_SELF) : 0);
    }
    void run(Clock::time_point started) {
        std::this_thread::sleep_until(started + kWarmUp);
        t0 = Clock::now();
        c0 = sample();
        self0 = cpu_seconds(RUSAGE_SELF);
        double f = process_cpu(ffmpeg);
        if (f >= 0) until_t0 = cpu_now() - before + f;
        std::this_thread::sleep_until(started + std::chrono::seconds(kSeconds));
        t1 = Clock::now();
        c1 = sample();
        self1 = cpu_seconds(RUSAGE_SELF);
    }
    double rate() const {
        return c0 < 0 || c1 < 0 ? -1 : (c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
    }
};

RecordingConfig config() {
    RecordingConfig c;
    c.encoder = EncoderPreference::cpu;
    c.framerate = 30;
    c.capture_cursor = false;
    return c;
}

X11GrabSource screen() { return {platform::capture_display_name(), false, 0, 0, 0, kWidth, kHeight}; }

// Ends a run: the whole-run figure from `before` (the bench's own ffprobe left out).
Run finish(const RunningWindow& window, const std::string& file) {
    Run run;
    double spent = cpu_now() - window.before;
    double d = duration_of(file);
    run.running = window.rate();
    if (window.with_self) run.own = (window.self1 - window.self0) / std::chrono::duration<double>(window.t1 - window.t0).count();
    if (d > 0) run.whole = spent / d;
    run.start = window.until_t0;
    return run;
}

// ffmpeg alone: our x11grab arguments, writing the file itself, stopped with "q".
Run baseline(const std::string& file) {
    Args args = build_x11grab_args(screen(), config(), H264Encoder::x264, {});
    args.pop_back();  // "pipe:1": ffmpeg writes the file itself
    for (std::string a : {std::string("-y"), file}) args.push_back(a);
    double before = cpu_now();
    auto started = Clock::now();
    auto child = app::tools::hidden_command("ffmpeg", false).args(args).std_in(core::Stdio::pipe)
                     .std_out(core::Stdio::null).std_err(core::Stdio::null).spawn();
    if (!child) return {};
    RunningWindow window{child->pid(), false, before};
    window.run(started);
    (void)child->write_stdin("q");
    child->close_stdin();
    (void)wait_for_ffmpeg_exit(std::move(*child));
    return finish(window, file);
}

// Our x11grab command line through our own writer and stderr threads, stopped with "q".
Run x11grab_path(const std::string& file) {
    double before = cpu_now();
    auto started = Clock::now();
    auto child = app::tools::hidden_command("ffmpeg", false)
                     .args(build_x11grab_args(screen(), config(), H264Encoder::x264, {}))
                     .std_in(core::Stdio::pipe).std_out(core::Stdio::pipe).std_err(core::Stdio::pipe).spawn();
    if (!child) return {};
    auto ring = std::make_shared<NoticeRing>();
    std::thread writer(write_capture_output, child->stdout_pipe().release(), file, ring);
    std::thread reader(read_ffmpeg_stderr, child->stderr_pipe().release(), ring);
    RunningWindow window{child->pid(), true, before};
    window.run(started);
    (void)child->write_stdin("q");
    child->close_stdin();
    (void)wait_for_ffmpeg_exit(std::move(*child));
    writer.join();
    reader.join();
    return finish(window, file);
}

Run frame_pipe(const std::string& file) {
    double before = cpu_now();
    auto started = Clock::now();
    NoticeSinks sinks;
    auto rec = start_windows_recorder(config(), file, sinks);
    if (!rec) {
        std::fprintf(stderr, "recorder did not start: %s\n", rec.error().c_str());
        return {};
    }
    RunningWindow window{rec->child->pid(), true, before};
    window.run(started);
    (void)core::runtime::block_on(stop_windows_recorder(std::move(*rec)));
    return finish(window, file);
}

void report(lorvek::bench::Verdict& verdict, const char* what, double ours, double base, double goal) {
    if (!(ours > 0) || !(base > 0)) {
        verdict.failed(what, "a recording failed or holds nothing");
        return;
    }
    verdict.goal(what, ours, base, "CPU s per s", "ratio <= " + std::to_string(goal).substr(0, 4), ours / base <= goal);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    testing::XvfbSession x(kWidth, kHeight);
    testing::run_capture("xsetroot -solid '#3366aa'");
    testing::TempDir dir;
    // Interleaved rounds and medians, so load from elsewhere on the machine hits all three alike.
    std::vector<Run> bases, grabs, pipes;
    for (int round = 0; round < 3; ++round) {
        bases.push_back(baseline(dir.path() + "/baseline.mp4"));
        grabs.push_back(x11grab_path(dir.path() + "/x11grab.mp4"));
        pipes.push_back(frame_pipe(dir.path() + "/pipe.mp4"));
    }
    // Any failed round leaves that figure out.
    auto figure = [](const std::vector<Run>& runs, double Run::* field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        return *std::min_element(v.begin(), v.end()) > 0 ? median(v) : -1.0;
    };
    std::printf("recorder CPU, %dx%d at 30 fps, libx264 ultrafast, %d s each, running part from %lld s\n", kWidth,
                kHeight, kSeconds, static_cast<long long>(kWarmUp.count()));
    for (const auto& [name, runs] : {std::pair{"x11grab alone", &bases}, {"x11grab path", &grabs}, {"frame pipe", &pipes}}) {
        std::printf("%-14s running", name);
        for (const auto& r : *runs) std::printf(" %.3f", r.running);
        std::printf(" (this process");
        for (const auto& r : *runs) std::printf(" %.3f", r.own);
        std::printf(") | whole run");
        for (const auto& r : *runs) std::printf(" %.3f", r.whole);
        std::printf(" | until first sample");
        for (const auto& r : *runs) std::printf(" %.2f", r.start);
        std::printf(" CPU s\n");
    }
    lorvek::bench::Verdict verdict;
    double base = figure(bases, &Run::running);
    report(verdict, "recorder CPU, x11grab path", figure(grabs, &Run::running), base, 1.05);
    report(verdict, "recorder CPU, frame pipe", figure(pipes, &Run::running), base, 1.20);
    return verdict.exit_status();
}
