// A/V offset and drift of a long recording with sound: a private Xvfb whose screen flashes white
// while a pipe source on a private PulseAudio beeps at the same instants (every 1.013 s, so the
// flashes fall at every phase of the 60 fps frames). The recording goes through the real start and
// stop commands with the source "win-input:lorvek_bench_mic"; the baseline is ffmpeg recording the
// same screen (x11grab) and the same source (its own pulse input) directly, in the same run.
//   figure: mean audio-minus-video offset (goal |offset| <= 20 ms) and its drift from the first to
//   the last tenth of the recording (goal <= 5 ms). LORVEK_AV_BENCH_SECONDS sets the length
//   (default 600 s, for each of the two recordings; 15 s with LORVEK_BENCH_SHORT). The recording goes
//   into the default folder of a private home, as a user's would.
#include <fcntl.h>
#include <cerrno>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "app/path_grants.hpp"
#include "commands/record/state.hpp"
#include "commands/audio/wasapi_capture.hpp"
#include "core/child_process.hpp"
#include "support/audio_analysis.hpp"
#include "support/command_call.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"
#include "verdict.hpp"
#include "support/test_records.hpp"

// Last: Xlib's macros (Bool, None) would clash with the headers above.
#include <X11/Xlib.h>

using namespace lorvek;
using Json = core::json::Value;

namespace {

// Pairs needed for a figure: ten over a long run; a short run (which judges nothing) only shows that
// both recordings carry flashes and tones that line up.
const std::size_t kMinPairs = lorvek::bench::short_mode() ? 3 : 10;

constexpr double kPeriod = 1.013, kBeep = 0.05, kFlash = 0.1;

timespec add_ns(timespec t, long long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    return t;
}

// Writes the beeps into the pipe in 10 ms pieces at absolute deadlines and flashes the screen at
// the same instants.
class Stimulus {
public:
    explicit Stimulus(const std::string& fifo) : fifo_(fifo) {
        sound_ = std::thread([this] { run_sound(); });
        picture_ = std::thread([this] { run_picture(); });
    }
    ~Stimulus() {
        stop_ = true;
        sound_.join();
        picture_.join();
    }

private:
    void run_sound() {
        int fd = ::open(fifo_.c_str(), O_WRONLY);
        if (fd < 0) return;
        // Once nobody reads the source the fifo fills: a blocking write would keep the stop waiting forever.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::vector<float> chunk(960);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        start_ = next;
        started_ = true;
        std::uint64_t frame = 0;
        while (!stop_) {
            for (std::size_t i = 0; i < chunk.size(); i += 2, ++frame) {
                const double t = static_cast<double>(frame) / 48000.0;
                const double into = std::fmod(t, kPeriod);
                const float v = into < kBeep ? static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * t)) : 0.0f;
                chunk[i] = chunk[i + 1] = v;
            }
            if (::write(fd, chunk.data(), chunk.size() * 4) < 0 && errno != EAGAIN) break;
            next = add_ns(next, 10'000'000);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        ::close(fd);
    }
    void run_picture() {
        while (!started_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        Window root = DefaultRootWindow(d);
        for (long k = 0; !stop_; ++k) {
            for (bool white : {true, false}) {
                timespec at = add_ns(start_, static_cast<long long>((static_cast<double>(k) * kPeriod + (white ? 0 : kFlash)) * 1e9));
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                XSetWindowBackground(d, root, white ? WhitePixel(d, 0) : BlackPixel(d, 0));
                XClearWindow(d, root);
                XSync(d, False);
            }
        }
        XCloseDisplay(d);
    }
    std::string fifo_;
    std::atomic<bool> stop_{false}, started_{false};
    timespec start_{};
    std::thread sound_, picture_;
};

double stream_start(const std::string& file, const char* stream) {
    return std::stod(testing::run_capture(std::string("ffprobe -v error -select_streams ") + stream +
                                          " -show_entries stream=start_time -of csv=p=0 '" + file + "'"));
}

// Flash onsets (video) and beep onsets (audio), in seconds on the file's own clock.
std::vector<double> video_onsets(const std::string& file) {
    std::istringstream times(testing::run_capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + file + "'"));
    auto gray = core::Command("ffmpeg").args({"-v", "error", "-i", file, "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                                              "scale=4:4,format=gray", "-f", "rawvideo", "pipe:1"}).output(std::chrono::minutes(10), {});
    std::vector<double> onsets;
    if (!gray) return onsets;
    bool bright = false;
    for (std::size_t f = 0; (f + 1) * 16 <= gray->stdout_text.size(); ++f) {
        std::string line;
        while (std::getline(times, line) && line.empty()) {
        }
        if (line.empty()) break;
        const double t = std::stod(line);  // ffprobe puts blank lines and trailing commas in
        int sum = 0;
        for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(gray->stdout_text[f * 16 + static_cast<std::size_t>(i)]);
        const bool now = sum / 16 > 128;
        if (now && !bright) onsets.push_back(t);
        bright = now;
    }
    return onsets;
}

std::vector<double> audio_onsets(const std::string& file) {
    auto s = testing::decode_mono_48k({"-i", file, "-map", "0:a:0"}, 600);
    const double t0 = stream_start(file, "a:0");
    std::vector<double> onsets;
    std::size_t quiet = 48000;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > 0.2) {
            if (quiet > 4800) onsets.push_back(t0 + static_cast<double>(i) / 48000.0);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

struct Sync {
    double offset_ms = NAN, drift_ms = NAN;
    std::size_t pairs = 0;
};

Sync measure(const std::string& file) {
    auto v = video_onsets(file), a = audio_onsets(file);
    std::vector<double> d;
    for (double tv : v) {
        double best = 1e9;
        for (double ta : a)
            if (std::fabs(ta - tv) < std::fabs(best)) best = ta - tv;
        if (std::fabs(best) < 0.3) d.push_back(best * 1000);
    }
    Sync s;
    s.pairs = d.size();
    if (d.size() < kMinPairs) return s;
    double sum = 0;
    for (double x : d) sum += x;
    s.offset_ms = sum / static_cast<double>(d.size());
    const std::size_t tenth = std::max<std::size_t>(1, d.size() / 10);
    double first = 0, last = 0;
    for (std::size_t i = 0; i < tenth; ++i) {
        first += d[i];
        last += d[d.size() - 1 - i];
    }
    s.drift_ms = (last - first) / static_cast<double>(tenth);
    return s;
}

}  // namespace

int main() {
    const int seconds = std::getenv("LORVEK_AV_BENCH_SECONDS") ? std::atoi(std::getenv("LORVEK_AV_BENCH_SECONDS"))
                        : lorvek::bench::short_mode()                ? 15
                                                                     : 600;
    testing::TempDir dir;
    // The recordings root is the default folder or one picked in a dialog: a private home gives a
    // default folder of its own.
    testing::use_private_home(dir.path() + "/home");
    const std::string fifo = dir.path() + "/mic.fifo";
    testing::XvfbSession x(320, 240);
    testing::PulseSession pulse("load-module module-pipe-source source_name=lorvek_bench_mic file=" + fifo +
                                " format=float32le rate=48000 channels=2");
    setenv("LORVEK_TIMELINE_LOG", (dir.path() + "/timeline.log").c_str(), 1);

    lorvek::bench::Verdict verdict;
    std::string ours_file;
    bool base_ok = false;
    {
        auto records = lorvek::test::records();
        records.start_options = commands::audio::make_recorder_start_options();
        records.audio_sources = commands::audio::make_audio_source_inventory();
        ipc::App app(std::move(records));
        Stimulus stimulus(fifo);
        Json config{{"encoder", "cpu"}, {"framerate", 60},
                    {"capture_cursor", false}, {"audio_sources", Json::array({"win-input:lorvek_bench_mic"})}};
        auto started = testing::call_command(app, "start_recording", Json{{"config", config}});
        if (started.kind != ipc::Reply::Kind::json) {
            verdict.failed("A/V offset", "recording did not start: " + started.text);
            verdict.failed("A/V drift", "recording did not start");
            return verdict.exit_status();
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto stopped = testing::call_command(app, "stop_recording");
        if (stopped.kind != ipc::Reply::Kind::json) {
            verdict.failed("A/V offset", "recording did not stop: " + stopped.text);
            verdict.failed("A/V drift", "recording did not stop");
            return verdict.exit_status();
        }
        const Json status = Json::parse(stopped.text);
        if (status["file_path"].is_string()) ours_file = status["file_path"].get<std::string>();
    }
    const std::string base_file = dir.path() + "/baseline.mp4";
    {
        Stimulus stimulus(fifo);
        auto out = core::Command("ffmpeg").args({"-v", "error", "-f", "x11grab", "-framerate", "60", "-video_size", "320x240",
                                                 "-i", x.display(), "-f", "pulse", "-i", "lorvek_bench_mic", "-t",
                                                 std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                                 "-c:a", "aac", "-y", base_file})
                       .output(std::chrono::seconds(seconds + 60), {});
        base_ok = out && out->status.success();
    }
    const Sync ours = ours_file.empty() ? Sync{} : measure(ours_file);
    const Sync base = base_ok ? measure(base_file) : Sync{};
    std::printf("over %d s: %zu flashes paired in ours, %zu in ffmpeg alone\n", seconds, ours.pairs, base.pairs);
    std::string why;
    if (ours_file.empty()) why = "the stop named no file";
    else if (std::isnan(ours.offset_ms))
        why = "fewer than " + std::to_string(kMinPairs) + " flashes paired with their tones in our recording";
    else if (!base_ok) why = "the baseline ffmpeg failed";
    else if (std::isnan(base.offset_ms))
        why = "fewer than " + std::to_string(kMinPairs) + " flashes paired with their tones in the baseline";
    if (!why.empty()) {
        verdict.failed("A/V offset", why);
        verdict.failed("A/V drift", why);
        return verdict.exit_status();
    }
    verdict.goal("A/V offset", std::fabs(ours.offset_ms), std::fabs(base.offset_ms), "ms", "|offset| <= 20 ms",
                 std::fabs(ours.offset_ms) <= 20);
    verdict.goal("A/V drift", std::fabs(ours.drift_ms), std::fabs(base.drift_ms), "ms", "|drift| <= 5 ms",
                 std::fabs(ours.drift_ms) <= 5);
    return verdict.exit_status();
}
