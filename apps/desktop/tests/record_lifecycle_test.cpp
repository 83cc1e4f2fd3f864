// Recording control end to end through the real dispatcher, with real ffmpeg recording a private
// Xvfb: continuous and buffered sessions, their folders and sidecars, the timeline, concurrent starts
// and stops, clips, set-aside captures and their remux, a failed cut, a recorder killed under us,
// the stop at exit and the region picker with a stand-in slurp.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <set>
#include <sstream>
#include <thread>

#include "app/path_grants.hpp"
#include "app/windows.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/recordings/timeline.hpp"
#include "commands/recordings/media_commands.hpp"
#include "commands/record/save_buffer.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "core/files.hpp"
#include "core/time_text.hpp"
#include "ipc/dispatcher.hpp"
#include "support/command_call.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/solid_window.hpp"
#include "support/waits.hpp"
#include "support/test_records.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace lorvek::commands::record;
using lorvek::ipc::Reply;
using lorvek::testing::run_capture;
using lorvek::testing::ScopedEnv;
using lorvek::testing::TempDir;
using lorvek::testing::XvfbSession;
namespace fs = std::filesystem;
using Json = lorvek::core::json::Value;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
    auto t = lorvek::core::files::read_all(p);
    return t ? *t : std::string();
}

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

double media_seconds(const std::string& file) {
    std::string out = run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
    return out.empty() ? 0 : std::stod(out);
}

// Waits (bounded) until the capture being written holds at least `seconds` of media. A loaded
// machine starts ffmpeg late and encodes slowly, so wall time says little about what is on disk.
bool wait_for_media(const fs::path& file, double seconds, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (fs::exists(file) && media_seconds(file.string()) >= seconds) return true;
        } catch (const std::exception&) {
            // A file just opened may probe as "N/A": not there yet.
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The capture a start reply names, once it holds `seconds` of media.
bool recorded_for(const Json& started, double seconds) {
    return started.contains("file_path") && started["file_path"].is_string() &&
           wait_for_media(started["file_path"].get<std::string>(), seconds);
}

bool has_moof(const std::string& file) {
    auto boxes = list_top_level_boxes(file);
    return boxes && std::find(boxes->begin(), boxes->end(), "moof") != boxes->end();
}

// One program's worth of back end: the recorder record, the dispatcher, a timeline log and a
// recordings root of its own.
class Backend {
public:
    // Recordings without sound (the record with no audio starter in it); the window operations given.
    explicit Backend(lorvek::app::WindowOps::Functions windows = {})
        : timeline_env_("LORVEK_TIMELINE_LOG", timeline_path().string()), app_([&] {
              auto records = lorvek::test::records();
              records.recorder = state_;
              records.live = state_;
              records.grants = grants_;
              records.windows = std::make_shared<lorvek::app::WindowOps>(std::move(windows));
              return records;
          }()) {
        // The root is a folder the user picked, as a start requires.
        fs::create_directories(root());
        grants_->grant_path(root());
    }
    // A stop finishes its capture in the background, and that finish starts ffmpeg and ffprobe,
    // which read the environment the next case changes: the case ends only once they are done.
    ~Backend() { EXPECT_TRUE(finished_in_background()) << "a background finish still runs"; }
    bool finished_in_background() { return wait_for_background_finishes(state_->files(), 120s); }

    Reply call(const std::string& name, Json args = Json::object()) {
        return lorvek::testing::call_command(app_, name, std::move(args));
    }
    Json call_json(const std::string& name, Json args = Json::object()) {
        Reply r = call(name, std::move(args));
        EXPECT_EQ(r.kind, Reply::Kind::json) << name << ": " << r.text;
        return r.kind == Reply::Kind::json ? Json::parse(r.text) : Json();
    }
    std::future<Reply> call_async(const std::string& name, Json args = Json::object()) {
        return std::async(std::launch::async, [this, name, args] { return call(name, args); });
    }

    Json config(bool buffer) const {
        return Json{{"output_dir", root()}, {"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false},
                    {"buffer_mode", buffer}};
    }
    Json start(bool buffer) { return call_json("start_recording", Json{{"config", config(buffer)}}); }
    Json stop() { return call_json("stop_recording"); }

    std::string root() const { return dir_.path() + "/root"; }
    fs::path timeline_path() const { return fs::path(dir_.path()) / "timeline.log"; }
    // The events of the timeline, in file order.
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        std::istringstream in(read_text(timeline_path()));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string time, event;
            fields >> time >> event;
            names.push_back(event);
        }
        return names;
    }
    long count_event(const std::string& name) const {
        auto e = events();
        return std::count(e.begin(), e.end(), name);
    }
    pid_t ffmpeg_pid() {
        auto held = state_->windows_session.lock();
        return held && (*held)->has_value() && (**held)->child ? (**held)->child->pid() : -1;
    }
    // The frame pump's record of the recording running now, if it has one.
    std::shared_ptr<PumpStats> pump_stats() {
        auto held = state_->windows_session.lock();
        return held && (*held)->has_value() ? (**held)->pump_stats : nullptr;
    }

    RecorderState& state() { return *state_; }
    lorvek::app::PathGrants& grants() { return *grants_; }
    lorvek::ipc::App& app() { return app_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    ScopedEnv timeline_env_;
    std::shared_ptr<RecorderState> state_ = std::make_shared<RecorderState>();
    std::shared_ptr<lorvek::app::PathGrants> grants_ = std::make_shared<lorvek::app::PathGrants>();
    lorvek::ipc::App app_;
};

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

Json sidecar_json(const fs::path& folder) { return Json::parse(read_text(sidecar_path(folder))); }

}  // namespace

TEST(RecordingLifecycle, ContinuousStartThreeSecondsStop) {
    XvfbSession x(320, 240);
    Backend b;
    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const std::string folder = started["session_dir"];
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("recording_")) << folder;
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(b.root()));
    EXPECT_EQ(started["file_path"], folder + "/capture.mp4");
    EXPECT_EQ(started["duration_secs"], 0.0);
    EXPECT_EQ(started["backend"], "wgc:windows");
    EXPECT_EQ(started["encoder"]["codec"], "libx264");
    // The status's keys in their order; those with nothing to say are left out.
    EXPECT_EQ(keys_of(started), (std::vector<std::string>{"recording", "file_path", "session_dir", "segment_count",
                                                          "segmented", "duration_secs", "backend", "encoder"}));
    EXPECT_EQ(keys_of(sidecar_json(folder)),
              (std::vector<std::string>{"started_at_iso", "backend", "segment_count", "clips_saved", "started_at_mono_ms",
                                        "started_at_mono_basis"}));

    // Three seconds of wall time, and a first fragment on disk however late ffmpeg got going.
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_media(fs::path(folder) / "capture.mp4", 2.0));
    std::this_thread::sleep_until(since + 3s);
    Json status = b.call_json("get_recording_status");
    EXPECT_EQ(status["recording"], true);
    EXPECT_GT(status["output_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_GE(status["duration_secs"].get<double>(), 3.0);
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"recording", "file_path", "session_dir", "segment_count",
                                                         "segmented", "duration_secs", "output_bytes", "backend",
                                                         "encoder"}));
    (void)b.call_json("get_recording_status");

    Json stopped = b.stop();
    EXPECT_EQ(stopped["recording"], false);
    EXPECT_EQ(stopped["file_path"], folder + "/capture.mp4");
    EXPECT_EQ(stopped["segment_count"], 1);
    EXPECT_GE(stopped["duration_secs"].get<double>(), 3.0);
    EXPECT_GT(stopped["output_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(keys_of(stopped), (std::vector<std::string>{"recording", "file_path", "session_dir", "segment_count",
                                                          "segmented", "duration_secs", "output_bytes", "backend"}));
    Json final_meta = sidecar_json(folder);
    EXPECT_EQ(keys_of(final_meta),
              (std::vector<std::string>{"started_at_iso", "ended_at_iso", "duration_secs", "backend", "segment_count",
                                        "clips_saved", "started_at_mono_ms", "started_at_mono_basis"}));
    EXPECT_EQ(final_meta["started_at_iso"], sidecar_json(folder)["started_at_iso"]);
    EXPECT_EQ(final_meta["segment_count"], 1);
    EXPECT_GT(media_seconds(folder + "/capture.mp4"), 2.0);

    EXPECT_EQ(b.events(), (std::vector<std::string>{"recording_started", "first_bytes", "recording_stop_requested",
                                                    "recording_stopped"}));
    const std::string timeline = read_text(b.timeline_path());
    EXPECT_NE(timeline.find(R"(recording_started {"backend":"wgc:windows","path":")" + folder + "/capture.mp4\"}"),
              std::string::npos);
    EXPECT_NE(timeline.find(R"(recording_stop_requested {})"), std::string::npos);

    Json after = b.call_json("get_recording_status");
    EXPECT_EQ(after["recording"], false);
    EXPECT_EQ(after["session_dir"], folder);
    EXPECT_TRUE(after["duration_secs"].is_null());
    EXPECT_GT(after["output_bytes"].get<std::uint64_t>(), 0u);

    // The duration of the file, through its command.
    Json probed = b.call_json("probe_media_duration", Json{{"filePath", folder + "/capture.mp4"}});
    EXPECT_GT(probed.get<double>(), 2.0);
    EXPECT_TRUE(b.call_json("probe_media_duration", Json{{"filePath", folder + "/missing.mp4"}}).is_null());
    // The page's own event, its name kept on one line.
    EXPECT_EQ(b.call_json("log_timeline_event", Json{{"event", "stream failed"}}), Json());
    EXPECT_EQ(b.events().back(), "stream%20failed");
}

namespace {

// Every core busy with work of the same priority as the program's, for as long as it lives: one
// thread for each core this process may run on (all of them, or those it was pinned to).
class CpuHogs {
public:
    CpuHogs() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                                : static_cast<int>(std::thread::hardware_concurrency());
        for (int i = 0; i < std::max(1, cores); ++i)
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
            });
    }
    ~CpuHogs() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Each video frame of a file: its time and its mean brightness (0 to 255), as ffmpeg decodes it.
std::vector<std::pair<double, int>> frame_brightness(const std::string& file) {
    const std::string levels = run_capture("ffmpeg -v error -i '" + file +
                                           "' -map 0:v:0 -fps_mode passthrough -vf scale=1:1,format=gray -f rawvideo -");
    const Json probed = Json::parse(
        run_capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of json '" + file + "'"));
    std::vector<std::pair<double, int>> frames;
    const Json& listed = probed["frames"];
    for (std::size_t i = 0; i < levels.size() && i < listed.size(); ++i)
        frames.emplace_back(std::stod(listed[i]["pts_time"].get<std::string>()), static_cast<unsigned char>(levels[i]));
    return frames;
}

double seconds_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// A full-screen window turns from black to white at a time the test knows. The recording's sidecar
// places its file on the wall clock; the first white frame must hold the first picture taken after
// the change and sit where that picture was taken, as the program recorded it, within half a frame
// (the slot nearest it), and the file must be as long as the recording, within a frame: on a quiet
// machine, and with every core busy (the players' machines run the game). A busy machine may take
// the picture late, and then it sits late; what it may not do is place a picture away from when it
// was taken.
TEST(RecordingPlacement, AChangeOnScreenSitsInTheFileWhereTheSidecarPlacesIt) {
    constexpr double kFrame = 1.0 / 30;
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "every core busy" : "quiet");
        XvfbSession x(320, 240);
        lorvek::testing::SolidWindow window(0x000000);
        std::optional<CpuHogs> hogs;
        if (busy) hogs.emplace();
        Backend b;
        Json started = b.start(false);
        ASSERT_EQ(started["recording"], true) << started.dump();
        const std::string folder = started["session_dir"];
        const std::string file = started["file_path"];
        const auto pump = b.pump_stats();
        ASSERT_TRUE(pump);
        // Black for a while, however late ffmpeg got going, until the encoder keeps up (the file on
        // disk within a fragment of the wall clock: a busy machine starts ffmpeg slowly); then white.
        const auto begun = lorvek::core::time_text::parse_rfc3339(sidecar_json(folder)["started_at_iso"].get<std::string>());
        ASSERT_TRUE(begun.has_value());
        ASSERT_TRUE(wait_for_media(file, 1.0));
        const auto keeps_up_by = std::chrono::steady_clock::now() + 120s;
        while (media_seconds(file) < seconds_between(*begun, std::chrono::system_clock::now()) - 2.5) {
            ASSERT_LT(std::chrono::steady_clock::now(), keeps_up_by) << "the encoder never caught up";
            std::this_thread::sleep_for(100ms);
        }
        const auto change = window.fill(0xffffff);
        std::this_thread::sleep_for(1500ms);
        const auto stop_asked = std::chrono::system_clock::now();
        Json stopped = b.stop();
        const auto stop_done = std::chrono::system_clock::now();
        hogs.reset();
        ASSERT_EQ(stopped["recording"], false) << stopped.dump();

        const Json meta = sidecar_json(folder);
        const auto start = lorvek::core::time_text::parse_rfc3339(meta["started_at_iso"].get<std::string>());
        ASSERT_TRUE(start.has_value()) << meta.dump();
        const auto frames = frame_brightness(file);
        ASSERT_FALSE(frames.empty());
        EXPECT_NEAR(frames.front().first, 0.0, 0.001) << "the file's time 0 is its first frame";
        EXPECT_LT(frames.front().second, 64) << "the first frame shows the black window";
        auto white = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.second > 192; });
        ASSERT_NE(white, frames.end()) << "no white frame in " << frames.size();
        const double placed = white->first;  // where the sidecar's start puts the change
        // On the sidecar's clock: the change, and the pictures as the program took them (time 0 is
        // the first picture's, which the sidecar's start states).
        const double change_from = seconds_between(*start, change.after_no_earlier_than);
        const double change_by = seconds_between(*start, change.done_by);
        EXPECT_GE(placed, change_from - kFrame) << meta.dump();
        const auto pictures = pump->taken.list();
        ASSERT_GE(pictures.size(), 2u);
        const std::int64_t origin = pump->origin_us.load();
        auto at = [&](const TakenPicture& p) { return static_cast<double>(p.taken_us - origin) / 1e6; };
        const auto slot = static_cast<std::uint64_t>(std::llround(placed / kFrame));
        // The picture the white frame shows: the newer of two in its slot.
        const auto shown = std::find_if(pictures.rbegin(), pictures.rend(), [&](const auto& p) { return p.slot == slot; });
        ASSERT_NE(shown, pictures.rend()) << "no record of the picture at " << placed << " s";
        // The last picture taken for an earlier slot (one taken for the same slot gave way to it).
        const auto before = std::find_if(shown, pictures.rend(), [&](const auto& p) { return p.slot < slot; });
        ASSERT_NE(before, pictures.rend()) << "the record starts at the white picture";
        const double taken = at(*shown), taken_before = at(*before);
        const std::string when = ::testing::PrintToString(std::vector<double>{change_from, change_by, taken_before, taken, placed});
        // Placed where it was taken; taken no earlier than the change, and the last picture for an
        // earlier slot was taken before the change was done: no slot before it could have shown it.
        EXPECT_NEAR(placed, taken, kFrame / 2 + 0.001) << "change from, by; taken before, taken; placed: " << when;
        EXPECT_GE(taken, change_from - kFrame / 2) << when;
        EXPECT_LE(taken_before, change_by + kFrame / 2) << when;
        // Every frame sits on a slot of the asked rate, after the one before it. A slot the encoder
        // could not take is left to the frame before (a busy machine's ffmpeg reads slower than the
        // rate), so a step may span several slots, and nothing moves on the timeline.
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const double slots = (frames[i].first - frames[i - 1].first) / kFrame;
            ASSERT_GE(slots, 0.95) << "frame " << i;
            ASSERT_NEAR(slots, std::round(slots), 0.06) << "frame " << i;
        }

        // As long as the recording, from its first picture to the stop, and the sidecar says so.
        const double media = frames.back().first + kFrame;
        EXPECT_GE(media, seconds_between(*start, stop_asked) - kFrame);
        EXPECT_LE(media, seconds_between(*start, stop_done) + kFrame);
        EXPECT_NEAR(meta["duration_secs"].get<double>(), media, kFrame) << meta.dump();
    }
}

// A page that fills the blocking pool with probes that never answer (a stand-in ffprobe that hangs
// on one file) does not reach the recorder: it keeps writing, stops in its usual time, and the file
// holds what was recorded. The probes themselves end at their bound.
TEST(RecordingLifecycle, HungProbesTakeTheirOwnSlotsAndNeverReachTheRecorder) {
    XvfbSession x(320, 240);
    Backend b;
    std::string real_probe = run_capture("command -v ffprobe");
    while (!real_probe.empty() && (real_probe.back() == '\n' || real_probe.back() == ' ')) real_probe.pop_back();
    ASSERT_FALSE(real_probe.empty());
    TempDir tools;
    const fs::path log = fs::path(tools.path()) / "probes.log";
    write_script(fs::path(tools.path()) / "ffprobe",
                 // The program hands ffprobe the file it checked as /proc/<pid>/fd/<n>: the link there names it.
                 "for a; do case \"$a\" in *\"/proc/\"*\"/fd/\"*) a=$(readlink \"${a#file:}\");; esac; "
                 "case \"$a\" in *hang.mp4*) echo started >> '" + log.string() + "'; exec sleep 600;; esac; done\nexec " +
                     real_probe + " \"$@\"");
    ScopedEnv path("PATH", tools.path() + ":" + std::getenv("PATH"));
    std::ofstream(b.root() + "/hang.mp4") << "x";

    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path capture = started["file_path"].get<std::string>();
    ASSERT_TRUE(wait_for_media(capture, 1.0));

    std::vector<std::future<Reply>> probes;
    for (int i = 0; i < 64; ++i) probes.push_back(b.call_async("probe_media_duration", Json{{"filePath", b.root() + "/hang.mp4"}}));
    // The probes' four slots hang; the other calls are refused at once, not queued behind them.
    auto hung = [&] {
        std::istringstream in(read_text(log));
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    for (int i = 0; i < 300 && hung() < 4; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(hung(), 4);
    auto ready = [&] {
        return std::count_if(probes.begin(), probes.end(), [](auto& p) { return p.wait_for(0s) == std::future_status::ready; });
    };
    for (int i = 0; i < 300 && ready() < 60; ++i) std::this_thread::sleep_for(50ms);
    int refused = 0;
    for (auto& p : probes) {
        if (p.wait_for(0s) != std::future_status::ready) continue;
        Reply r = p.get();
        EXPECT_EQ(r.text, "Too many probes at once (4 already running); try again when one has finished");
        ++refused;
    }
    EXPECT_EQ(refused, 60);

    // The capture still grows while they hang.
    const auto size_then = fs::file_size(capture);
    bool grew = false;
    for (int i = 0; i < 200 && !grew; ++i) {
        std::this_thread::sleep_for(50ms);
        grew = fs::file_size(capture) > size_then;
    }
    EXPECT_TRUE(grew);
    ASSERT_TRUE(wait_for_media(capture, 3.0));

    // The stop does not wait behind the probes.
    auto stopping = b.call_async("stop_recording");
    ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready) << "the stop waited behind the probes";
    Reply stopped = stopping.get();
    ASSERT_EQ(stopped.kind, Reply::Kind::json) << stopped.text;
    const double on_disk = std::stod(run_capture(real_probe + " -v error -show_entries format=duration -of csv=p=0 '" +
                                                 capture.string() + "'"));
    EXPECT_GT(on_disk, 2.0);
    EXPECT_DOUBLE_EQ(sidecar_json(capture.parent_path().string())["duration_secs"].get<double>(),
                     Json::parse(stopped.text)["duration_secs"].get<double>());

    // Every hung probe ends, killed at its bound, and answers that it has no duration.
    for (auto& p : probes) {
        if (!p.valid()) continue;  // refused above
        ASSERT_EQ(p.wait_for(120s), std::future_status::ready);
        Reply r = p.get();
        EXPECT_EQ(r.kind, Reply::Kind::json) << r.text;
        EXPECT_EQ(r.text, "null");
    }
}

// An ffmpeg frozen mid-recording ignores the stop's "q" and is killed at the stop's bound. The
// recording's duration runs to the end of that wait, about ten seconds past what the file holds, and
// sidecar, stop and timeline all tell that same duration.
TEST(RecordingLifecycle, SidecarDurationIsTheRecordingsWhenFfmpegHadToBeKilled) {
    XvfbSession x(320, 240);
    Backend b;
    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path capture = started["file_path"].get<std::string>();
    ASSERT_TRUE(wait_for_media(capture, 2.0));
    const pid_t pid = b.ffmpeg_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    Json stopped = b.stop();
    ASSERT_EQ(stopped["recording"], false) << stopped.dump();
    const double on_disk = media_seconds(capture.string());
    ASSERT_GT(on_disk, 1.0);
    const double recorded = stopped["duration_secs"].get<double>();
    EXPECT_GT(recorded, on_disk + 8.0) << stopped.dump();
    const Json meta = sidecar_json(capture.parent_path());
    EXPECT_DOUBLE_EQ(meta["duration_secs"].get<double>(), recorded) << meta.dump();
    const std::string timeline = read_text(b.timeline_path());
    const auto stop_line = timeline.rfind("recording_stopped ");
    ASSERT_NE(stop_line, std::string::npos) << timeline;
    const auto detail_at = timeline.find('{', stop_line);
    const Json detail = Json::parse(timeline.substr(detail_at, timeline.find('\n', detail_at) - detail_at));
    EXPECT_DOUBLE_EQ(detail["duration_secs"].get<double>(), recorded) << detail.dump();
    EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"started_at_iso", "ended_at_iso", "duration_secs", "backend",
                                                        "segment_count", "clips_saved", "started_at_mono_ms",
                                                        "started_at_mono_basis"}));
}

namespace {

// The video frames ffmpeg decodes from a file, with any error it met on the way (none for a whole file).
std::pair<int, std::string> decoded_frames(const std::string& file) {
    const std::string errors = run_capture("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v -f null - 2>&1");
    const std::string out = run_capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 '" + file + "'");
    return {out.empty() ? 0 : std::stoi(out), errors};
}

}  // namespace

// A stop soon after the start, even one at once, and one that comes while ffmpeg is still too slow
// to read its first frame (paused here for two seconds: frames of this size do not fit the pipe),
// still leaves a whole file that plays, which the stop names; its length is the recording's own.
TEST(RecordingLifecycle, AShortRecordingLeavesAWholeFile) {
    XvfbSession x(1280, 720);
    Backend b;
    struct Case {
        std::chrono::milliseconds after;
        bool ffmpeg_paused;
    };
    for (const auto [after, ffmpeg_paused] : {Case{0ms, false}, Case{500ms, false}, Case{1500ms, false}, Case{0ms, true}}) {
        SCOPED_TRACE(::testing::Message() << after.count() << " ms, ffmpeg paused: " << ffmpeg_paused);
        Json started = b.start(false);
        ASSERT_EQ(started["recording"], true) << started.dump();
        std::this_thread::sleep_for(after);
        Reply r;
        if (ffmpeg_paused) {
            const pid_t pid = b.ffmpeg_pid();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            auto stopping = b.call_async("stop_recording");
            std::this_thread::sleep_for(2s);
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
            ASSERT_EQ(stopping.wait_for(120s), std::future_status::ready);
            r = stopping.get();
        } else {
            r = b.call("stop_recording");
        }
        ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
        const Json stopped = Json::parse(r.text);
        ASSERT_TRUE(stopped["file_path"].is_string()) << stopped.dump();
        const std::string file = stopped["file_path"];
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_GT(stopped["output_bytes"].get<std::uint64_t>(), 0u);
        const auto [frames, errors] = decoded_frames(file);
        EXPECT_GE(frames, 1) << file;
        EXPECT_EQ(errors, "") << file;
        // The picture the file holds lasts as long as the stop says (one frame of 30 fps either way),
        // however few frames a slow ffmpeg took.
        EXPECT_NEAR(stopped["duration_secs"].get<double>(), lorvek::testing::media_seconds(file), 1 / 30.0 + 1e-6)
            << stopped.dump();
    }
}

// Where nothing reached the file (ffmpeg gone before its first fragment), the stop says so in words
// and names no capture.
TEST(RecordingLifecycle, AStopWithNothingRecordedSaysSo) {
    XvfbSession x(320, 240);
    Backend b;
    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const pid_t pid = b.ffmpeg_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    Reply r = b.call("stop_recording");
    ASSERT_EQ(r.kind, Reply::Kind::error) << r.text;
    EXPECT_TRUE(r.text.starts_with(kNothingRecorded)) << r.text;
    EXPECT_EQ(b.count_event("recording_stopped"), 1);
    EXPECT_FALSE(b.call_json("get_recording_status")["recording"].get<bool>());
    // The next start is clean.
    ASSERT_EQ(b.start(false)["recording"], true);
    b.stop();
}

TEST(RecordingLifecycle, ConcurrentStartsAndStopsAndAStartAfterAStop) {
    XvfbSession x(320, 240);
    Backend b;
    Reply nothing = b.call("stop_recording");
    EXPECT_EQ(nothing.text, "Not recording");

    auto first = b.call_async("start_recording", Json{{"config", b.config(false)}});
    auto second = b.call_async("start_recording", Json{{"config", b.config(false)}});
    Reply r1 = first.get(), r2 = second.get();
    const int refused = (r1.kind == Reply::Kind::error) + (r2.kind == Reply::Kind::error);
    ASSERT_EQ(refused, 1) << r1.text << " / " << r2.text;
    EXPECT_EQ((r1.kind == Reply::Kind::error ? r1 : r2).text, "Already recording");
    const Json started_a = Json::parse((r1.kind == Reply::Kind::error ? r2 : r1).text);
    const std::string folder_a = started_a["session_dir"];
    ASSERT_TRUE(recorded_for(started_a, 1.0));

    // A stop and, right behind it, a start: the start waits for the stop, so the first session's
    // final sidecar lands in its own folder and the new session gets a folder of its own.
    auto stop_a = b.call_async("stop_recording").share();
    auto stop_b = b.call_async("stop_recording").share();
    // The start goes in once one stop owns the teardown and the other has been turned away, so
    // neither stop can reach the new session.
    auto refused_stop = [](const std::shared_future<Reply>& f) {
        return f.wait_for(0s) == std::future_status::ready && f.get().kind == Reply::Kind::error;
    };
    bool under_way = false, turned_away = false;
    for (const auto bound = std::chrono::steady_clock::now() + 60s;
         !(under_way && turned_away) && std::chrono::steady_clock::now() < bound;) {
        if (!under_way) {
            std::lock_guard lock(b.state().lifecycle.mutex);
            under_way = b.state().lifecycle.stopping > 0;
        }
        turned_away = refused_stop(stop_a) || refused_stop(stop_b);
        under_way = under_way || (stop_a.wait_for(0s) == std::future_status::ready && stop_b.wait_for(0s) == std::future_status::ready);
        if (!(under_way && turned_away)) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(under_way && turned_away) << "the two stops did not both arrive";
    Json restarted = b.start(false);
    Reply s1 = stop_a.get(), s2 = stop_b.get();
    EXPECT_EQ((s1.kind == Reply::Kind::error) + (s2.kind == Reply::Kind::error), 1) << s1.text << " / " << s2.text;
    EXPECT_EQ((s1.kind == Reply::Kind::error ? s1 : s2).text, "Not recording");
    ASSERT_EQ(restarted["recording"], true) << restarted.dump();
    const std::string folder_b = restarted["session_dir"];
    EXPECT_NE(folder_a, folder_b);
    if (fs::path(folder_b).filename().string().size() > fs::path(folder_a).filename().string().size()) {
        EXPECT_EQ(folder_b, folder_a + "_2");  // the same second
    }
    EXPECT_TRUE(sidecar_json(folder_a).contains("ended_at_iso"));
    EXPECT_FALSE(sidecar_json(folder_b).contains("ended_at_iso"));
    ASSERT_TRUE(recorded_for(restarted, 1.0));
    b.stop();
    EXPECT_EQ(b.count_event("recording_stop_requested"), 4);
    EXPECT_EQ(b.count_event("recording_stopped"), 2);
    EXPECT_EQ(b.count_event("recording_started"), 2);

    // Two sessions in one second: "_2", "_3".
    TempDir root;
    auto d1 = create_session_dir(root.path()), d2 = create_session_dir(root.path()), d3 = create_session_dir(root.path());
    ASSERT_TRUE(d1 && d2 && d3);
    if (d1->filename().string().substr(0, 25) == d3->filename().string().substr(0, 25)) {
        EXPECT_EQ(d2->string(), d1->string() + "_2");
        EXPECT_EQ(d3->string(), d1->string() + "_3");
    }
}

TEST(RecordingLifecycle, BufferClipsSetAsideRemuxAndFailedCut) {
    XvfbSession x(320, 240);
    ScopedEnv tz("TZ", "UTC");  // folder stamps then read like the sidecar's instants
    ::tzset();
    Backend b;
    const fs::path buffer = fs::path(b.root()) / "buffer";
    Reply early = b.call("save_buffer", Json{{"seconds", 2}});
    EXPECT_EQ(early.text, "Buffer mode is not active. Start a buffered recording first.");

    Json a = b.start(true);
    ASSERT_EQ(a["recording"], true) << a.dump();
    EXPECT_EQ(a["session_dir"], buffer.string());
    // Two closed fragments, so the last two seconds are there to cut.
    ASSERT_TRUE(wait_for_media(buffer / "capture.mp4", 3.5));
    Json clip = b.call_json("save_buffer", Json{{"seconds", 2}, {"label", "Pull 3: Boss"}, {"zoneId", "1003"},
                                                {"segmentIndex", -1}});
    const fs::path clip_path = clip.get<std::string>();
    const std::string name = clip_path.parent_path().filename().string();
    EXPECT_TRUE(name.starts_with("Pull_3-_Boss_")) << name;
    EXPECT_EQ(clip_path.parent_path().parent_path(), fs::path(b.root()) / "saved");
    EXPECT_EQ(clip_path.filename(), name + ".mp4");
    EXPECT_NEAR(media_seconds(clip_path), 2.0, 1.0);
    EXPECT_FALSE(has_moof(clip_path));
    Json clip_meta = sidecar_json(clip_path.parent_path());
    EXPECT_EQ(clip_meta["segment_count"], 1);
    EXPECT_EQ(clip_meta["clips_saved"], 0);
    EXPECT_EQ(clip_meta["zone_id"], "1003");
    EXPECT_EQ(clip_meta["segment_index"], -1);
    EXPECT_EQ(clip_meta["backend"], "wgc:windows");
    EXPECT_FALSE(clip_meta.contains("started_at_mono_ms"));
    EXPECT_EQ(read_sidecar(buffer)->clips_saved, 1u);

    // Three quick presses: two saves run at once and the third waits its turn; each is made, and
    // saves of one name at once never share a folder.
    std::vector<std::future<Reply>> presses;
    for (int i = 0; i < 3; ++i) presses.push_back(b.call_async("save_buffer", Json{{"seconds", 1}, {"label", "same"}}));
    std::set<std::string> made;
    for (auto& press : presses) {
        Reply c = press.get();
        ASSERT_EQ(c.kind, Reply::Kind::json) << c.text;
        const std::string path = Json::parse(c.text).get<std::string>();
        EXPECT_GT(media_seconds(path), 0.5) << path;
        made.insert(path);
    }
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(read_sidecar(buffer)->clips_saved, 4u);
    b.stop();
    EXPECT_EQ(b.call("save_buffer", Json{{"seconds", 2}}).text, std::string(kBufferNotActive));

    // Clips were saved: the next buffered start drops the old capture.
    Json b2 = b.start(true);
    ASSERT_EQ(b2["recording"], true) << b2.dump();
    EXPECT_FALSE(b2.contains("kept_previous"));
    ASSERT_TRUE(wait_for_media(buffer / "capture.mp4", 1.5));
    b.stop();

    // No clip saved: the next buffered start keeps it, "_2" beside a folder of the same name.
    const auto meta = read_sidecar(buffer);
    ASSERT_TRUE(meta);
    std::string stamp = meta->started_at_iso.substr(0, 19);
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    std::replace(stamp.begin(), stamp.end(), 'T', '_');
    const fs::path clash = fs::path(b.root()) / "saved" / ("recording_" + stamp);
    fs::create_directories(clash);
    Json c = b.start(true);
    ASSERT_EQ(c["recording"], true) << c.dump();
    ASSERT_TRUE(c.contains("kept_previous")) << c.dump();
    const fs::path kept = c["kept_previous"].get<std::string>();
    EXPECT_EQ(kept, fs::path(clash.string() + "_2") / "capture.mp4");
    EXPECT_TRUE(sidecar_json(kept.parent_path()).contains("ended_at_iso"));
    EXPECT_EQ(b.count_event("previous_set_aside"), 1);
    bool remuxed = false;
    for (int i = 0; i < 300 && !remuxed; ++i) {
        std::this_thread::sleep_for(100ms);
        bool temp_left = false;
        for (const auto& e : fs::directory_iterator(kept.parent_path()))
            temp_left = temp_left || e.path().filename().string().starts_with(".capture.remux-");
        remuxed = !has_moof(kept) && !temp_left;
    }
    EXPECT_TRUE(remuxed);
    EXPECT_GT(media_seconds(kept), 1.0);

    // A cut that fails (a stand-in ffmpeg first on PATH) keeps the whole capture and says why.
    // Fragments close on keyframes every 2 s, and a stream-copy cut snaps to them: record long
    // enough that a whole copy cannot be mistaken for a one-second cut.
    ASSERT_TRUE(wait_for_media(buffer / "capture.mp4", 5.5));
    const double before = media_seconds((buffer / "capture.mp4").string());
    TempDir tools;
    write_script(fs::path(tools.path()) / "ffmpeg", "echo 'stand-in: cannot cut' >&2\necho 'second line' >&2\nexit 3");
    std::string failed_clip;
    ASSERT_TRUE(b.finished_in_background());
    {
        ScopedEnv path("PATH", tools.path() + ":" + std::getenv("PATH"));
        Json saved = b.call_json("save_buffer", Json{{"seconds", 1}, {"label", "cut fails"}});
        failed_clip = saved.get<std::string>();
    }
    const fs::path failed_folder = fs::path(failed_clip).parent_path();
    EXPECT_EQ(read_text(failed_folder / "cut_error.txt"), "ffmpeg exited exit code: 3: stand-in: cannot cut | second line\n");
    // The whole capture so far, well over the one second asked for.
    EXPECT_GE(before, 3.5);
    EXPECT_GE(media_seconds(failed_clip), before - 0.1);
    EXPECT_GE(sidecar_json(failed_folder)["duration_secs"].get<double>(), before - 0.1);
    b.stop();
}

// A save works on what it opened: a link swapped in for its new folder as it appears, or planted at
// the buffer's capture, carries nothing out of the root and copies nothing in; what lies outside is
// untouched.
TEST(RecordingLifecycle, BufferSavesFollowNoLinkSwappedInMeanwhile) {
    XvfbSession x(320, 240);
    Backend b;
    const fs::path root = b.root();
    const fs::path saved = root / "saved";
    const fs::path outside = fs::path(b.dir().path()) / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "secret.mp4") << "the user's own file, outside the recordings"; }
    Json a = b.start(true);
    ASSERT_EQ(a["recording"], true) << a.dump();
    ASSERT_TRUE(wait_for_media(root / "buffer" / "capture.mp4", 3.5));

    // Each clip folder is swapped for a link outside the moment it appears.
    fs::create_directories(saved);
    std::atomic<bool> done{false};
    std::atomic<int> swapped{0};
    std::thread swapper([&] {
        std::set<std::string> seen;
        while (!done) {
            std::error_code ec;
            for (fs::directory_iterator it(saved, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.starts_with(".") || !seen.insert(name).second || it->is_symlink()) continue;
                std::error_code moved;
                fs::rename(it->path(), saved / ("." + name), moved);
                if (moved) continue;
                fs::create_directory_symlink(outside, it->path(), moved);
                ++swapped;
            }
            // A look every millisecond: no core is kept busy from the recorder and the saves.
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<Reply> answers;
    for (int i = 0; i < 3; ++i) answers.push_back(b.call("save_buffer", Json{{"seconds", 1}, {"label", "swap " + std::to_string(i)}}));
    done = true;
    swapper.join();
    EXPECT_EQ(swapped.load(), 3);
    for (const Reply& r : answers) EXPECT_TRUE(r.kind == Reply::Kind::json || !r.text.empty()) << r.text;
    std::vector<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
    EXPECT_EQ(outside_names, std::vector<std::string>{"secret.mp4"});
    EXPECT_EQ(read_text(outside / "secret.mp4"), "the user's own file, outside the recordings");

    // A link planted at the capture's name is refused in words, and the outside file is copied nowhere.
    const fs::path capture = root / "buffer" / "capture.mp4";
    fs::rename(capture, root / "buffer" / "moved.mp4");
    fs::create_symlink(outside / "secret.mp4", capture);
    Reply planted = b.call("save_buffer", Json{{"seconds", 1}, {"label", "planted"}});
    EXPECT_EQ(planted.kind, Reply::Kind::error);
    EXPECT_TRUE(planted.text.starts_with("The buffer's capture " + capture.string() + " cannot be read")) << planted.text;
    for (const auto& e : fs::recursive_directory_iterator(saved))
        EXPECT_FALSE(e.path().filename().string().starts_with("planted")) << e.path();
    EXPECT_EQ(read_text(outside / "secret.mp4"), "the user's own file, outside the recordings");
    b.stop();
}

// A save onto a full disk says so in words and leaves no part of a clip behind.
TEST(RecordingLifecycle, ABufferSaveOntoAFullDiskSaysSoAndLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the recordings needs root";
    XvfbSession x(320, 240);
    Backend b;
    const fs::path root = b.root();
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root};
    Json a = b.start(true);
    ASSERT_EQ(a["recording"], true) << a.dump();
    ASSERT_TRUE(wait_for_media(root / "buffer" / "capture.mp4", 2.5));
    // Every byte left is taken, then the save is asked for at once.
    struct statvfs info{};
    ASSERT_EQ(::statvfs(root.c_str(), &info), 0);
    run_capture("fallocate -l " + std::to_string(std::uint64_t(info.f_bavail) * info.f_frsize) + " '" + (root / "filler.bin").string() + "'");
    ASSERT_EQ(::statvfs(root.c_str(), &info), 0);
    ASSERT_EQ(info.f_bavail, 0u);
    Reply full = b.call("save_buffer", Json{{"seconds", 1}, {"label", "full"}});
    EXPECT_EQ(full.kind, Reply::Kind::error) << full.text;
    EXPECT_TRUE(full.text.starts_with(std::string(kDiskFull))) << full.text;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root / "saved")) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    fs::remove(root / "filler.bin");
    (void)b.call("stop_recording");  // the recorder may have stopped on the full disk by now
}

TEST(RecordingLifecycle, KilledFfmpegIsReportedOnceAndTheNextStartIsClean) {
    XvfbSession x(320, 240);
    Backend b;
    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    ASSERT_TRUE(recorded_for(started, 1.0));
    const pid_t pid = b.ffmpeg_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    Json status;
    for (const auto bound = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < bound;) {
        status = b.call_json("get_recording_status");
        if (status["recording"] == false) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(status["recording"], false);
    const std::string reason = status["exit_reason"];
    EXPECT_TRUE(reason.starts_with("The recorder stopped on its own (killed by signal 9)")) << reason;
    EXPECT_TRUE(status["duration_secs"].is_null());
    EXPECT_EQ(status["file_path"], started["file_path"]);
    (void)b.call_json("get_recording_status");
    EXPECT_EQ(b.call_json("get_recording_status")["exit_reason"], reason);
    EXPECT_EQ(b.count_event("recorder_died"), 1);
    EXPECT_NE(read_text(b.timeline_path()).find(R"("status":"killed by signal 9")"), std::string::npos);
    EXPECT_EQ(b.call("stop_recording").text, "Not recording");

    Json again = b.start(false);
    ASSERT_EQ(again["recording"], true) << again.dump();
    EXPECT_FALSE(b.call_json("get_recording_status").contains("exit_reason"));
    b.stop();
}

TEST(RecordingLifecycle, ExitStopFinishesTheSessionAndWaitsForARunningStop) {
    XvfbSession x(320, 240);
    Backend b;
    stop_recording_on_exit(b.state());  // nothing recording: nothing happens
    EXPECT_TRUE(b.events().empty());

    Json started = b.start(true);
    ASSERT_EQ(started["recording"], true) << started.dump();
    ASSERT_TRUE(recorded_for(started, 1.0));
    stop_recording_on_exit(b.state());
    EXPECT_TRUE(sidecar_json(started["session_dir"].get<std::string>()).contains("ended_at_iso"));
    EXPECT_EQ(b.events().back(), "recording_stopped");

    Json again = b.start(false);
    ASSERT_TRUE(recorded_for(again, 0.5));
    auto stopping = b.call_async("stop_recording");
    std::this_thread::sleep_for(20ms);
    stop_recording_on_exit(b.state());
    // Whichever stop ran, the session is finished when the exit step returns.
    EXPECT_TRUE(sidecar_json(again["session_dir"].get<std::string>()).contains("ended_at_iso"));
    EXPECT_EQ(b.count_event("recording_stopped"), 2);
    stopping.get();
}

TEST(RecordingLifecycle, TeardownFailureStillEndsFfmpegAndFinishesTheSession) {
    XvfbSession x(320, 240);
    Backend b;
    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    ASSERT_TRUE(recorded_for(started, 1.0));
    const pid_t pid = b.ffmpeg_pid();
    // A teardown that fails before it reaches ffmpeg and drops the recorder.
    Teardown failing = [](WindowsRecorder rec) -> lorvek::core::runtime::Task<std::expected<void, std::string>> {
        rec.pump_stop->set();
        co_return std::unexpected(std::string("Pump thread join failed: test"));
    };
    auto stopped = lorvek::core::runtime::block_on(stop_recorder(b.state(), failing));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Pump thread join failed: test");
    bool gone = false;
    for (const auto bound = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < bound;) {
        gone = !fs::exists("/proc/" + std::to_string(pid));
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "ffmpeg " << pid << " still there";
    EXPECT_TRUE(sidecar_json(started["session_dir"].get<std::string>()).contains("ended_at_iso"));
    EXPECT_EQ(b.events().back(), "recording_stopped");
}

// While a stop runs the recorder is gone: the status says so, with the session's keys still filled.
TEST(RecordingLifecycle, StatusDuringAStopSaysNotRecording) {
    XvfbSession x(320, 240);
    Backend b;
    Json started = b.start(false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path session = started["session_dir"].get<std::string>();
    ASSERT_TRUE(wait_for_media(session / "capture.mp4", 1.0));
    // A teardown held until the status has been read mid-stop, then the real one.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Teardown held = [released](WindowsRecorder rec) -> lorvek::core::runtime::Task<std::expected<void, std::string>> {
        released.wait();
        co_return co_await stop_windows_recorder(std::move(rec));
    };
    auto stopping = std::async(std::launch::async, [&] { return lorvek::core::runtime::block_on(stop_recorder(b.state(), held)); });
    bool under_way = false;
    for (int i = 0; i < 500 && !under_way; ++i) {
        {
            std::lock_guard lock(b.state().lifecycle.mutex);
            under_way = b.state().lifecycle.stopping > 0;
        }
        if (!under_way) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(under_way);
    Json mid = b.call_json("get_recording_status");
    EXPECT_EQ(mid["recording"], false) << mid.dump();
    EXPECT_EQ(keys_of(mid), (std::vector<std::string>{"recording", "file_path", "session_dir", "segment_count",
                                                      "segmented", "duration_secs", "output_bytes", "backend"}))
        << mid.dump();
    EXPECT_EQ(mid["session_dir"], session.string());
    EXPECT_FALSE(sidecar_json(session).contains("ended_at_iso"));  // the file is not finished yet
    release.set_value();
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error();
    Json after = b.call_json("get_recording_status");
    EXPECT_EQ(after["recording"], false) << after.dump();
    EXPECT_GT(sidecar_json(session)["duration_secs"].get<double>(), 0);
}

TEST(RegionPicker, StandInSlurpAndTheWindowComesBack) {
    std::vector<std::string> window_calls;
    Backend b(lorvek::app::WindowOps::Functions{
        [&](const std::string& l) { window_calls.push_back("hide " + l); return true; },
        [&](const std::string& l) { window_calls.push_back("show " + l); return true; },
        [&](const std::string& l) { window_calls.push_back("focus " + l); return true; }});
    TempDir tools;
    ScopedEnv path("PATH", tools.path());
    EXPECT_EQ(b.call("pick_recording_region").text, std::string(kSlurpMissing));
    EXPECT_TRUE(window_calls.empty());

    const fs::path slurp = fs::path(tools.path()) / "slurp";
    struct Case {
        std::string script;
        Reply::Kind kind;
        std::string text;
    } cases[] = {
        {"[ \"$1\" = -f ] && [ \"$2\" = '%wx%h+%x+%y' ] && printf '1920x1080+0+0\\n'", Reply::Kind::json, "\"1920x1080+0+0\""},
        {"printf ' 100x100+-5+-7 \\n'", Reply::Kind::json, "\"100x100+-5+-7\""},
        {"printf '1920x1080+0'", Reply::Kind::error, "slurp returned a region that could not be read: 1920x1080+0"},
        {"exit 0", Reply::Kind::error, "No region was selected."},
        {"echo 'selection cancelled' >&2; exit 1", Reply::Kind::error, "slurp failed: selection cancelled"},
    };
    for (const auto& c : cases) {
        window_calls.clear();
        write_script(slurp, c.script);
        Reply r = b.call("pick_recording_region");
        EXPECT_EQ(r.kind, c.kind) << c.script << ": " << r.text;
        EXPECT_EQ(r.text, c.text) << c.script;
        EXPECT_EQ(window_calls, (std::vector<std::string>{"hide main", "show main", "focus main"})) << c.script;
    }
}

TEST(RecordingLifecycle, StartFailuresLeaveNoTimelineEventAndPoisonedSlotsReject) {
    Backend b;
    // A picked root that became a file since: the system's text alone.
    {
        const std::string picked = b.dir().path() + "/picked";
        fs::create_directories(picked);
        b.grants().grant_path(picked);
        fs::remove(picked);
        std::ofstream(picked) << "x";
        Json config = b.config(false);
        config["output_dir"] = picked;
        Reply r = b.call("start_recording", Json{{"config", config}});
        EXPECT_EQ(r.kind, Reply::Kind::error);
        EXPECT_TRUE(r.text == "File exists" || r.text == "Not a directory") << r.text;
    }
    // No ffmpeg anywhere: the recorder's own text, unchanged; the buffer folder stays prepared.
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path());
        Reply r = b.call("start_recording", Json{{"config", b.config(true)}});
        EXPECT_EQ(r.kind, Reply::Kind::error);
        EXPECT_TRUE(r.text.starts_with("ffmpeg is required to record and was not found beside Lorvek or on PATH."))
            << r.text;
    }
    EXPECT_TRUE(b.events().empty());
    EXPECT_TRUE(fs::is_directory(fs::path(b.root()) / "buffer"));
    EXPECT_EQ(b.call("save_buffer", Json{{"seconds", 2}}).text, std::string(kNothingBuffered));
    // A bad argument never reaches the body.
    Reply bad = b.call("start_recording", Json{{"config", Json{{"crf", 23.5}}}});
    EXPECT_TRUE(bad.text.starts_with("invalid args `config` for command `start_recording`: ")) << bad.text;
    EXPECT_EQ(b.call("save_buffer", Json::object()).kind, Reply::Kind::error);

    // A slot left broken by a failed holder rejects the status from then on.
    try {
        (void)b.state().exit_reason.with([](std::optional<std::string>&) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(b.call("get_recording_status").text, "poisoned lock: another task failed inside");
}
