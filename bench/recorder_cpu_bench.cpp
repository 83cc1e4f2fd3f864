// CPU per recorded second of the recorder (this process plus its ffmpeg) against ffmpeg's own x11grab
// alone with the same encoder settings, on a private Xvfb, measured in the same run.
//   x11grab path: our x11grab command line, with our writer and stderr threads (goal <= 1.05)
//   frame pipe:   the whole recorder on x264 (XShm frames, pump, writer)     (goal <= 1.20)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <string>
#include <thread>

#include "app/tools.hpp"
#include "commands/capture_args.hpp"
#include "commands/record_windows.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek;
using namespace lorvek::commands;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kSeconds = 6;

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

RecordingConfig config() {
    RecordingConfig c;
    c.encoder = EncoderPreference::cpu;
    c.framerate = 30;
    c.capture_cursor = false;
    return c;
}

X11GrabSource screen() { return {platform::capture_display_name(), false, 0, 0, 0, kWidth, kHeight}; }

// ffmpeg alone: our x11grab arguments, writing the file itself, ended after kSeconds.
double baseline(const std::string& file) {
    Args args = build_x11grab_args(screen(), config(), H264Encoder::x264, {});
    args.pop_back();  // "pipe:1": ffmpeg writes the file itself and ends after kSeconds
    for (std::string a : {std::string("-t"), std::to_string(kSeconds), std::string("-y"), file}) args.push_back(a);
    double before = cpu_now();
    auto child = app::tools::hidden_command("ffmpeg", false).args(args).std_in(core::Stdio::null)
                     .std_out(core::Stdio::null).std_err(core::Stdio::null).spawn();
    if (!child) return -1;
    child->wait();
    return (cpu_now() - before) / duration_of(file);
}

// Our x11grab command line through our own writer and stderr threads, stopped with "q".
double x11grab_path(const std::string& file) {
    double before = cpu_now();
    auto child = app::tools::hidden_command("ffmpeg", false)
                     .args(build_x11grab_args(screen(), config(), H264Encoder::x264, {}))
                     .std_in(core::Stdio::pipe).std_out(core::Stdio::pipe).std_err(core::Stdio::pipe).spawn();
    if (!child) return -1;
    auto ring = std::make_shared<NoticeRing>();
    std::thread writer(write_capture_output, child->stdout_pipe().release(), file, ring);
    std::thread reader(read_ffmpeg_stderr, child->stderr_pipe().release(), ring);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    (void)child->write_stdin("q");
    child->close_stdin();
    (void)wait_for_ffmpeg_exit(std::move(*child));
    writer.join();
    reader.join();
    return (cpu_now() - before) / duration_of(file);
}

double frame_pipe(const std::string& file) {
    double before = cpu_now();
    double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
    NoticeSinks sinks;
    auto rec = start_windows_recorder(config(), file, sinks);
    if (!rec) {
        std::fprintf(stderr, "recorder did not start: %s\n", rec.error().c_str());
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    (void)core::runtime::block_on(stop_windows_recorder(std::move(*rec)));
    double d = duration_of(file);
    std::fprintf(stderr, "frame pipe: ours %.3f ffmpeg %.3f per s\n", (cpu_seconds(RUSAGE_SELF) - self0) / d,
                 (cpu_seconds(RUSAGE_CHILDREN) - kids0) / d);
    return (cpu_now() - before) / d;
}

void report(lorvek::bench::Verdict& verdict, const char* what, double ours, double base, double goal) {
    if (!(ours > 0) || !(base > 0)) {
        verdict.failed(what, "a recording failed or holds nothing");
        return;
    }
    const double ratio = ours / base;
    verdict.goal(what, ours, base, "CPU s per recorded s", "ratio <= " + std::to_string(goal).substr(0, 4), ratio <= goal);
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
    std::vector<double> bases, grabs, pipes;
    for (int round = 0; round < 3; ++round) {
        bases.push_back(baseline(dir.path() + "/baseline.mp4"));
        grabs.push_back(x11grab_path(dir.path() + "/x11grab.mp4"));
        pipes.push_back(frame_pipe(dir.path() + "/pipe.mp4"));
    }
    // Any failed round (nothing recorded) leaves that path without a figure.
    auto figure = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()) > 0 ? median(v) : -1.0; };
    double base = figure(bases), grab = figure(grabs), pipe = figure(pipes);
    std::printf("recorder CPU, %dx%d at 30 fps, libx264 ultrafast, %d s each\n", kWidth, kHeight, kSeconds);
    lorvek::bench::Verdict verdict;
    report(verdict, "recorder CPU, x11grab path", grab, base, 1.05);
    report(verdict, "recorder CPU, frame pipe", pipe, base, 1.20);
    return verdict.exit_status();
}
