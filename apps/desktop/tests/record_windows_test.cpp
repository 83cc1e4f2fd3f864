// The recorder against a private Xvfb and the real ffmpeg: frame-pipe recordings of the screen and of
// a window, start failures, the stop, ffmpeg dying mid-recording, and ffmpeg's own grabber through a
// stand-in ffmpeg placed beside a copy of this test program.
#include "commands/capture/record_windows.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "commands/capture/ffmpeg_child.hpp"
#include "commands/capture/ffmpeg_output.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/capture/recording_target.hpp"
#include "core/descriptors.hpp"
#include "support/env.hpp"
#include "support/role_cases.hpp"
#include "support/decoded_media.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace lorvek::commands::audio;
using namespace lorvek::commands::tools;
using lorvek::testing::BackgroundProcess;
using lorvek::testing::run_capture;
using lorvek::testing::close_to;
using lorvek::testing::decoded_pixel;
using lorvek::testing::TempDir;
using lorvek::testing::XvfbSession;
namespace rt = lorvek::core::runtime;

namespace {

RecordingConfig small_config() {
    RecordingConfig c;
    c.encoder = EncoderPreference::cpu;
    c.framerate = 30;
    c.capture_cursor = false;
    return c;
}

std::string probe(const std::string& file, const std::string& entries) {
    return run_capture("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                       " -of default=noprint_wrappers=1:nokey=1 '" + file + "'");
}


// The colour of one pixel of the X screen as it is now, grabbed by ffmpeg from DISPLAY.
std::array<int, 3> screen_pixel(int x, int y) {
    const char* display = std::getenv("DISPLAY");
    std::string rgb = run_capture("ffmpeg -v error -f x11grab -video_size 2x2 -i '" + std::string(display ? display : "") +
                                  "+" + std::to_string(x) + "," + std::to_string(y) +
                                  "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null || true");
    if (rgb.size() < 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]), static_cast<unsigned char>(rgb[2])};
}

// Polls `pred` until it holds or `bound` passes; the result of the last look.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}


std::vector<std::string> ring_lines(const NoticeSinks& sinks) {
    auto snap = sinks.notices->snapshot();
    return snap ? std::vector<std::string>(snap->begin(), snap->end()) : std::vector<std::string>{};
}

bool ring_has(const NoticeSinks& sinks, const std::string& part) {
    for (const auto& l : ring_lines(sinks))
        if (l.find(part) != std::string::npos) return true;
    return false;
}

std::expected<void, std::string> stop(WindowsRecorder rec) { return rt::block_on(stop_windows_recorder(std::move(rec))); }

bool has_box(const std::string& file, const std::string& type) {
    auto boxes = list_top_level_boxes(file);
    return boxes && std::find(boxes->begin(), boxes->end(), type) != boxes->end();
}

// Options whose sound is a stop flag alone: set when the recording ends its sound.
RecorderStartOptions sound_stopped_through(const std::shared_ptr<StopRequest>& flag) {
    RecorderStartOptions options;
    options.audio = [flag](const std::vector<std::string>&, const NoticeSinks&) {
        RecorderAudio a;
        a.stop_flags = {flag};
        return a;
    };
    return options;
}

}  // namespace

TEST(FramePipeRecording, FiveSecondsOfTheScreenAreH264FragmentedAndShowThePattern) {
    XvfbSession x(1024, 768);
    run_capture("xsetroot -solid '#20c040'");
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    NoticeSinks sinks;
    auto rec = start_windows_recorder(small_config(), file, sinks);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->path, CapturePath::frame_pipe);
    EXPECT_EQ(rec->encoder.codec, "libx264");
    EXPECT_TRUE(rec->pump.has_value());
    auto stats = rec->pump_stats;
    // The clock starts at the first picture, taken before ffmpeg started, however long its start-up
    // took on a loaded machine.
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() > 0; }, std::chrono::milliseconds(30000)));
    const auto first_frame = std::chrono::steady_clock::time_point(std::chrono::microseconds(rec->picture_origin_us()));
    ASSERT_LE(first_frame, std::chrono::steady_clock::now());
    // Half-way the screen changes colour: each half must show its own, whole. Each half lasts at
    // least 2.5 s and holds at least 30 frames, however slowly the frames come.
    std::this_thread::sleep_until(first_frame + std::chrono::milliseconds(2500));
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= 30; }, std::chrono::milliseconds(60000)));
    run_capture("xsetroot -solid '#c02080'");
    const auto changed = std::chrono::steady_clock::now();
    const auto frames_at_change = stats->frames.load();
    std::this_thread::sleep_until(changed + std::chrono::milliseconds(2500));
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= frames_at_change + 30; }, std::chrono::milliseconds(60000)));
    EXPECT_FALSE(rec->check_exit().has_value()) << "ffmpeg ended during the recording";
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_frame).count();
    auto stopped = stop(std::move(*rec));
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    // The pump writes until the stop ends it, and a loaded machine can take a while over the stop.
    const double until_stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_frame).count();

    EXPECT_EQ(probe(file, "stream=codec_name,width,height"), "h264\n1024\n768\n");
    double duration = std::stod(run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'"));
    // As long as the time from the first picture to the stop.
    EXPECT_GT(duration, recorded - 1.0);
    EXPECT_LT(duration, until_stopped + 0.5);
    EXPECT_TRUE(has_box(file, "moof"));
    for (auto [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {512, 384}, {1000, 750}}) {
        EXPECT_TRUE(close_to(decoded_pixel(file, 0.5, x, y), {0x20, 0xc0, 0x40})) << x << "," << y;
        EXPECT_TRUE(close_to(decoded_pixel(file, duration - 0.4, x, y), {0xc0, 0x20, 0x80})) << x << "," << y;
    }
    // A normal end leaves no error notice (ffmpeg's closing index is left out as expected).
    for (const auto& line : ring_lines(sinks)) EXPECT_FALSE(line.starts_with("error:")) << line;
    // Frames go into the pipe converted to 4:2:0 (1.5 bytes a pixel) and, at this size, as references
    // to the converted frame's pages: no copy of ours.
    EXPECT_GE(stats->frames.load(), 60u);  // frames kept coming (waited for above)
    EXPECT_EQ(stats->bytes_copied.load(), 0u);
    EXPECT_EQ(stats->bytes_written.load(), stats->frames.load() * 1024u * 768u * 3u / 2u);
    EXPECT_EQ(stats->bytes_spliced.load(), stats->bytes_written.load());
}

TEST(FfmpegWait, AnEndIsSuccessAndAFailedCheckIsNamed) {
    auto ended = lorvek::core::Command("true").spawn();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(wait_for_ffmpeg_exit(std::move(*ended)).has_value());

    // Collected by someone else first: the wait cannot ask about it any more.
    auto taken = lorvek::core::Command("true").spawn();
    ASSERT_TRUE(taken) << taken.error();
    int raw = 0;
    ASSERT_EQ(::waitpid(taken->pid(), &raw, 0), taken->pid());
    auto failed = wait_for_ffmpeg_exit(std::move(*taken));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to wait on ffmpeg: " + std::system_category().message(ECHILD));
}

TEST(FramePipeRecording, StartFailuresNameWhatIsMissing) {
    XvfbSession x(320, 240);
    TempDir dir;
    struct Case {
        VideoSourceKind kind;
        std::optional<std::string> id;
        std::string error;
    };
    std::vector<Case> cases = {
        {VideoSourceKind::window, std::nullopt, std::string(kWindowIdRequired)},
        {VideoSourceKind::window, "abc", "Window not found: abc"},
        {VideoSourceKind::window, "", "Window not found: "},
        {VideoSourceKind::monitor, "999", "Display not found: 999"},
        {VideoSourceKind::region, "abc", "Display not found: abc"},
    };
    for (const auto& c : cases) {
        RecordingConfig cfg = small_config();
        cfg.video_source_kind = c.kind;
        cfg.video_source_id = c.id;
        NoticeSinks sinks;
        auto rec = start_windows_recorder(cfg, dir.path() + "/capture.mp4", sinks);
        ASSERT_FALSE(rec.has_value());
        EXPECT_EQ(rec.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/capture.mp4"));

    // No ffmpeg beside the program, and none on PATH.
    NoticeSinks sinks;
    auto none = [&] {
        lorvek::testing::ScopedEnv empty_path("PATH", dir.path());
        return start_windows_recorder(small_config(), dir.path() + "/capture.mp4", sinks);
    }();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), std::string(kFfmpegNotFound));

    // Out of descriptors (a child process with its limit just above what it holds): the start says
    // so, instead of blaming a missing ffmpeg.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        rlimit tight{};
        ::getrlimit(RLIMIT_NOFILE, &tight);
        tight.rlim_cur = lorvek::core::descriptors::open_count().value_or(16) + 8;
        std::string text = ::setrlimit(RLIMIT_NOFILE, &tight) == 0 ? "" : "setrlimit failed";
        if (text.empty()) {
            auto rec = start_windows_recorder(small_config(), dir.path() + "/capture.mp4", sinks);
            text = rec ? "started" : rec.error();
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char b[512];
    for (ssize_t n; (n = ::read(fds[0], b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(text.starts_with("Recording could not start: Lorvek has run out of file descriptors (")) << text;
    EXPECT_EQ(text.find("ffmpeg"), std::string::npos) << text;
}

TEST(FramePipeRecording, WindowIsRecordedByItsIdAndItsClosingEndsTheCapture) {
    XvfbSession x(640, 480);
    BackgroundProcess window({"xmessage", "-title", "Lorvek fixture", "-bg", "#0030ff", "-fg", "#0030ff", "-buttons",
                              "", "-geometry", "200x150+40+40", "-xrm", "*borderWidth: 0",
                              "                                "});
    std::optional<lorvek::platform::CaptureTarget> target;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); !target && std::chrono::steady_clock::now() < bound;) {
        auto targets = lorvek::platform::list_capture_targets();
        if (targets)
            for (const auto& t : *targets)
                if (t.title == "Lorvek fixture") target = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(target.has_value());
    // Listed is not yet painted: the recording starts once the window shows its colour.
    ASSERT_TRUE(wait_for([] { return close_to(screen_pixel(140, 115), {0x00, 0x30, 0xff}); },
                         std::chrono::milliseconds(20000)));
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    RecordingConfig cfg = small_config();
    cfg.video_source_kind = VideoSourceKind::window;
    cfg.video_source_id = std::to_string(target->id);
    NoticeSinks sinks;
    auto rec = start_windows_recorder(cfg, file, sinks);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    // Timestamps are ffmpeg's clock as it reads: well over a second of frames has gone through before
    // the resize, however slowly ffmpeg started.
    auto stats = rec->pump_stats;
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= 60; }, std::chrono::milliseconds(30000)));
    // A resize: frames keep the first size (cropped or padded), so ffmpeg's input stays whole.
    run_capture("xdotool windowsize " + std::to_string(target->id) + " 260 120");
    ASSERT_TRUE(wait_for([&] { return stats->bytes_copied.load() > 0; }, std::chrono::milliseconds(20000)));
    const auto resized_at = stats->frames.load();
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= resized_at + 10; }, std::chrono::milliseconds(20000)));
    EXPECT_GT(rec->pump_stats->bytes_copied.load(), 0u);
    EXPECT_EQ(rec->pump_stats->bytes_written.load(), rec->pump_stats->frames.load() * 200u * 150u * 3u / 2u);

    // The window closes: the pump ends with a notice, ffmpeg's input closes and ffmpeg finishes.
    window.stop();
    std::optional<lorvek::core::ExitStatus> ended;
    wait_for([&] { return (ended = rec->check_exit()).has_value(); }, std::chrono::milliseconds(20000));
    ASSERT_TRUE(ended.has_value()) << "ffmpeg did not finish after the window closed";
    EXPECT_TRUE(ring_has(sinks, "error: the screen capture stopped: wgc stopped delivering frames (the window was closed"))
        << (ring_lines(sinks).empty() ? "" : ring_lines(sinks).back());
    ASSERT_TRUE(stop(std::move(*rec)).has_value());
    EXPECT_EQ(probe(file, "stream=width,height"), "200\n150\n");
    EXPECT_TRUE(close_to(decoded_pixel(file, 1.0, 100, 75), {0x00, 0x30, 0xff}));

    auto again = start_windows_recorder(cfg, dir.path() + "/second.mp4", sinks);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Window not found: " + std::to_string(target->id));
}

TEST(FramePipeRecording, FfmpegDyingMidRecordingLeavesANoticeAndTheStopStillSucceeds) {
    XvfbSession x(320, 240);
    TempDir dir;
    NoticeSinks sinks;
    auto flag = std::make_shared<StopRequest>();
    const RecorderStartOptions options = sound_stopped_through(flag);
    auto rec = start_windows_recorder(small_config(), dir.path() + "/capture.mp4", sinks, options);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    // Killed once frames flow, so ffmpeg has written its first boxes.
    auto stats = rec->pump_stats;
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= 20; }, std::chrono::milliseconds(30000)));
    ASSERT_EQ(::kill(rec->child->pid(), SIGKILL), 0);
    wait_for([&] { return flag->is_set(); }, std::chrono::milliseconds(10000));
    EXPECT_TRUE(flag->is_set()) << "the audio stop flags were not set";
    EXPECT_TRUE(ring_has(sinks, "error: the screen capture stopped: ffmpeg stopped reading frames ("));
    // The pump sees the broken pipe before the child is reaped: its exit is waited for, not read at once.
    decltype(rec->check_exit()) status;
    wait_for([&] { return (status = rec->check_exit()).has_value(); }, std::chrono::milliseconds(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(std::move(*rec)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Whatever whole boxes ffmpeg wrote stay readable.
    auto boxes = list_top_level_boxes(dir.path() + "/capture.mp4");
    ASSERT_TRUE(boxes.has_value());
    ASSERT_FALSE(boxes->empty());
    EXPECT_EQ(boxes->front(), "ftyp");
}

// On a loaded machine ffmpeg can take many seconds to start reading its input: the recording waits
// for it, past the ten seconds a stop allows, instead of ending itself before its first frame. (A
// frame of this size does not fit the pipe, so the paused ffmpeg holds the first one up.)
TEST(FramePipeRecording, AnFfmpegSlowToReadItsFirstFrameStillRecords) {
    XvfbSession x(1280, 720);
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    NoticeSinks sinks;
    auto flag = std::make_shared<StopRequest>();
    const RecorderStartOptions options = sound_stopped_through(flag);
    auto rec = start_windows_recorder(small_config(), file, sinks, options);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    ASSERT_EQ(rec->path, CapturePath::frame_pipe);
    const pid_t pid = rec->child->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto stats = rec->pump_stats;
    ASSERT_EQ(stats->frames.load(), 0u) << "ffmpeg took its first frame before it could be held up";
    // Held past the ten seconds the pump once allowed: watched all along, so a recording that ends
    // itself meanwhile is seen at once.
    const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < held_until && !flag->is_set() && ring_lines(sinks).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flag->is_set()) << "the recording ended itself while ffmpeg was starting";
    EXPECT_TRUE(ring_lines(sinks).empty()) << ring_lines(sinks).front();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(wait_for([&] { return has_box(file, "moof"); }, std::chrono::milliseconds(60000))) << file;
    EXPECT_TRUE(stop(std::move(*rec)).has_value());
    EXPECT_EQ(probe(file, "stream=codec_name"), "h264\n");
    for (const auto& line : ring_lines(sinks)) EXPECT_EQ(line.find("error:"), std::string::npos) << line;
}

TEST(CaptureWriter, ABrokenStreamOrAnUnwritableFileLeavesAnErrorNotice) {
    TempDir dir;
    auto feed = [](const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        return fds[0];
    };
    std::string ftyp("\0\0\0\x10" "ftypisom\0\0\0\0", 16), bad("\0\0\0\x10" "mo-fxxxxxxxx", 16);
    auto ring = std::make_shared<NoticeRing>();
    write_capture_output(feed(ftyp + bad), dir.path() + "/capture.mp4", ring);
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/capture.mp4"), 16u);
    write_capture_output(feed(ftyp), dir.path() + "/no-such-folder/capture.mp4", ring);
    auto lines = ring->snapshot();
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_TRUE(lines->at(0).starts_with("error: the recording stream broke off (")) << lines->at(0);
    EXPECT_TRUE(lines->at(1).starts_with("error: could not write the recording: could not create ")) << lines->at(1);
}

TEST(StderrReader, LinesAreCutTrimmedAndDecodedWithReplacement) {
    auto ring = std::make_shared<NoticeRing>();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string input = std::string(5000, 'x') + "\r\n  frame=  1  \r\n\r\n\n" + "bad \xff byte\n" + "last without end";
    std::thread reader(read_ffmpeg_stderr, fds[0], ring);
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    reader.join();
    auto lines = ring->snapshot();
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(std::vector<std::string>(lines->begin(), lines->end()),
              (std::vector<std::string>{std::string(1000, 'x'), "frame=  1", "bad \xef\xbf\xbd byte", "last without end"}));

    // The ring keeps the last 40 lines.
    for (int i = 0; i < 45; ++i) push_recorder_notice(*ring, std::to_string(i));
    auto kept = ring->snapshot();
    ASSERT_EQ(kept->size(), 40u);
    EXPECT_EQ(kept->front(), "5");
    EXPECT_EQ(kept->back(), "44");
}

TEST(SourceNumbers, DecimalWithOptionalPlusWithinSixtyFourBits) {
    EXPECT_EQ(parse_source_number("+42"), 42u);
    EXPECT_EQ(parse_source_number("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "12a", "18446744073709551616", " 1"})
        EXPECT_FALSE(parse_source_number(std::string(bad)).has_value()) << bad;
    EXPECT_FALSE(parse_source_number(std::nullopt).has_value());
    std::vector<lorvek::platform::CaptureTarget> targets = {
        {lorvek::platform::CaptureTargetKind::window, 7, "w"}, {lorvek::platform::CaptureTargetKind::display, 7, "d"}};
    EXPECT_EQ(find_display_target(targets, "7")->title, "d");
    EXPECT_EQ(find_window_target(targets, "7")->title, "w");
    EXPECT_FALSE(find_display_target(targets, "+7").has_value());
    EXPECT_FALSE(find_display_target(targets, "07").has_value());
}

// Set in the copy's environment: the inner cases exist only there.
constexpr const char* kStandinInner = "LORVEK_STANDIN_INNER";

// ffmpeg's own grabber is tried only with a hardware encoder, which this machine lacks. The stand-in
// ffmpeg (tests/fixtures/standin-ffmpeg.sh) claims NVENC and hands the grab to the real ffmpeg; it is
// placed beside a copy of this program, where the tool locator looks first, and the inner tests run
// from that copy, so no other program of the build ever sees it.
TEST(OwnGrabber, RunsFromACopyBesideAStandInFfmpeg) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), dir.path() + "/record_windows_test");
    struct Mode {
        const char* test;
        const char* env;
        bool startable;  // false: an ffmpeg beside the program that cannot be started at all
    };
    for (const Mode& mode : {Mode{"StaysUpAndStopsOnQ", "", true},
                             Mode{"FallsBackToTheFramePipeWhenItExitsAtOnce", "STANDIN_GRABBER_EXITS=1 ", true},
                             Mode{"IgnoredQEndsInAKillAfterTenSeconds", "STANDIN_IGNORES_Q=1 ", true},
                             Mode{"ToolRunsThatNeverAnswerAreCutOffAfterTenSeconds", "", true},
                             Mode{"BundledFfmpegThatCannotStartIsNamed", "", false}}) {
        fs::remove(dir.path() + "/ffmpeg");
        if (mode.startable) {
            fs::copy_file(std::string(LORVEK_FIXTURES_DIR) + "/standin-ffmpeg.sh", dir.path() + "/ffmpeg");
        } else {
            std::ofstream(dir.path() + "/ffmpeg") << "#!/nonexistent/interpreter\n";
        }
        fs::permissions(dir.path() + "/ffmpeg", fs::perms::owner_all);
        // Each inner run checks only its own calls.
        fs::remove(dir.path() + "/standin-calls.log");
        std::string rc = run_capture("cd '" + dir.path() + "' && " + mode.env + kStandinInner + "=1 ./record_windows_test "
                                     "--gtest_filter=OwnGrabberInner." + mode.test + " > inner.log 2>&1; echo $?");
        std::ifstream log(dir.path() + "/inner.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rc, "0\n") << mode.test << ":\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
        EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << mode.test;
    }
}

LORVEK_ROLE_TEST(kStandinInner, OwnGrabberInner, IgnoredQEndsInAKillAfterTenSeconds) {
    XvfbSession x(320, 240);
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    RecordingConfig cfg = small_config();
    cfg.encoder = EncoderPreference::automatic;
    NoticeSinks sinks;
    auto rec = start_windows_recorder(cfg, file, sinks);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    ASSERT_EQ(rec->path, CapturePath::x11grab);
    // The kill must land mid-stream: wait for fragments on disk, however late ffmpeg started.
    ASSERT_TRUE(wait_for([&] { return has_box(file, "moof"); }, std::chrono::milliseconds(60000)));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop(std::move(*rec)).has_value());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(14));
    // Killed mid-stream, the capture still holds only whole boxes and plays.
    auto boxes = list_top_level_boxes(file);
    ASSERT_TRUE(boxes.has_value());
    EXPECT_EQ(boxes->front(), "ftyp");
    EXPECT_TRUE(has_box(file, "moof"));
    std::uint64_t walked = 0;
    {
        // The walk ends exactly at the end of the file.
        std::ifstream in(file, std::ios::binary);
        for (std::size_t i = 0; i < boxes->size(); ++i) {
            unsigned char h[4];
            in.seekg(static_cast<std::streamoff>(walked));
            in.read(reinterpret_cast<char*>(h), 4);
            walked += (std::uint64_t{h[0]} << 24) | (std::uint64_t{h[1]} << 16) | (std::uint64_t{h[2]} << 8) | h[3];
        }
    }
    EXPECT_EQ(walked, std::filesystem::file_size(file));
    EXPECT_EQ(probe(file, "stream=codec_name"), "h264\n");
}

LORVEK_ROLE_TEST(kStandinInner, OwnGrabberInner, ToolRunsThatNeverAnswerAreCutOffAfterTenSeconds) {
    XvfbSession x(160, 120);
    TempDir dir;
    NoticeSinks sinks;
    RecordingConfig cfg = small_config();
    cfg.encoder = EncoderPreference::automatic;

    auto t0 = std::chrono::steady_clock::now();
    auto hung = [&] {
        lorvek::testing::ScopedEnv hang("STANDIN_VERSION_HANGS", "1");
        return start_windows_recorder(cfg, dir.path() + "/capture.mp4", sinks);
    }();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(hung.has_value());
    EXPECT_NE(hung.error().find("could not be started"), std::string::npos) << hung.error();
    EXPECT_NE(hung.error().find("did not answer -version within 10 s"), std::string::npos) << hung.error();
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(13));

    // The NVENC test encode hangs: after 10 s it counts as not opening, the others fail at once.
    t0 = std::chrono::steady_clock::now();
    auto rec = [&] {
        lorvek::testing::ScopedEnv hang("STANDIN_PROBE_HANGS", "1");
        return start_windows_recorder(cfg, dir.path() + "/capture.mp4", sinks);
    }();
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_EQ(rec->encoder.codec, "libx264");
    EXPECT_EQ(rec->encoder.reason, std::string(kReasonNoHardwareAtStart));
    EXPECT_EQ(rec->path, CapturePath::frame_pipe);
    ASSERT_TRUE(stop(std::move(*rec)).has_value());
}

LORVEK_ROLE_TEST(kStandinInner, OwnGrabberInner, BundledFfmpegThatCannotStartIsNamed) {
    namespace fs = std::filesystem;
    TempDir dir;
    NoticeSinks sinks;
    auto rec = start_windows_recorder(small_config(), dir.path() + "/capture.mp4", sinks);
    ASSERT_FALSE(rec.has_value());
    std::string beside = (fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg").string();
    EXPECT_EQ(rec.error(), "Lorvek's bundled ffmpeg could not be started (" + beside +
                               "): No such file or directory. If antivirus quarantined it, restore it or reinstall Lorvek.");
}

namespace {

std::string standin_calls() {
    namespace fs = std::filesystem;
    std::ifstream in(fs::read_symlink("/proc/self/exe").parent_path() / "standin-calls.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

LORVEK_ROLE_TEST(kStandinInner, OwnGrabberInner, StaysUpAndStopsOnQ) {
    XvfbSession x(320, 240);
    run_capture("xsetroot -solid '#d02020'");
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    RecordingConfig cfg = small_config();
    cfg.encoder = EncoderPreference::automatic;
    NoticeSinks sinks;
    auto t0 = std::chrono::steady_clock::now();
    auto rec = start_windows_recorder(cfg, file, sinks);
    auto start_took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_GE(start_took, std::chrono::milliseconds(1500));  // the liveness check
    EXPECT_EQ(rec->path, CapturePath::x11grab);
    EXPECT_EQ(to_json(rec->encoder).dump(),
              R"({"kind":"gpu","label":"GPU · NVENC","reason":null,"codec":"h264_nvenc","on_cpu":false})");
    EXPECT_FALSE(rec->pump.has_value());
    // The file's time 0 is where the grabber took its first frame, which ffmpeg printed.
    const std::int64_t origin = rec->picture_origin_us();
    EXPECT_GT(origin, std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count());
    EXPECT_LT(origin, steady_now_us());
    auto media_over = [&](double seconds) {
        return wait_for([&] {
            try {
                return std::stod(run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "' 2>/dev/null")) > seconds;
            } catch (...) {
                return false;
            }
        }, std::chrono::milliseconds(60000));
    };
    // Red for a while, then green at a time the test knows, which the file shows where it happened.
    ASSERT_TRUE(media_over(1.0));
    const std::int64_t change_from = steady_now_us();
    run_capture("xsetroot -solid '#20d020'");
    const std::int64_t change_by = steady_now_us();
    // Over three seconds on disk, however slowly ffmpeg started (the capture is fragmented, so the
    // growing file reads up to its last whole fragment).
    EXPECT_TRUE(media_over(3.2));
    EXPECT_FALSE(rec->check_exit().has_value());
    auto t1 = std::chrono::steady_clock::now();
    auto stopped = stop(std::move(*rec));
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5)) << "ffmpeg did not end on \"q\"";

    EXPECT_EQ(probe(file, "stream=codec_name,width,height"), "h264\n320\n240\n");
    double duration = std::stod(run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'"));
    EXPECT_GT(duration, 3.0);
    EXPECT_TRUE(has_box(file, "moof"));
    EXPECT_TRUE(close_to(decoded_pixel(file, 0.5, 160, 120), {0xd0, 0x20, 0x20}));
    const std::string levels = run_capture("ffmpeg -v error -i '" + file + "' -vf scale=1:1,format=gray -f rawvideo -");
    const auto probed = nlohmann::json::parse(
        run_capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of json '" + file + "'"));
    std::optional<double> green_at;
    for (std::size_t i = 0; i < levels.size() && i < probed["frames"].size() && !green_at; ++i)
        if (static_cast<unsigned char>(levels[i]) > 110) green_at = std::stod(probed["frames"][i]["pts_time"].get<std::string>());
    ASSERT_TRUE(green_at.has_value());
    // Never before the change. ffmpeg stamps the grabber's frames as it reads them, so on a loaded
    // machine a frame sits later than it was taken (81 ms measured at load 70 on 8 cores): only the
    // frame pipe, which stamps each picture itself, is held to a frame both ways.
    constexpr double kFrame = 1.0 / 30;
    EXPECT_GE(*green_at, (change_from - origin) / 1e6 - kFrame);
    EXPECT_LE(*green_at, (change_by - origin) / 1e6 + 0.5);
    std::string calls = standin_calls();
    EXPECT_NE(calls.find("-c:v h264_nvenc -f null -"), std::string::npos);
    EXPECT_NE(calls.find("-f x11grab -draw_mouse 0 -framerate 30 -video_size 320x240 -grab_x 0 -grab_y 0"),
              std::string::npos);
}

LORVEK_ROLE_TEST(kStandinInner, OwnGrabberInner, FallsBackToTheFramePipeWhenItExitsAtOnce) {
    XvfbSession x(320, 240);
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    RecordingConfig cfg = small_config();
    cfg.encoder = EncoderPreference::gpu;
    NoticeSinks sinks;
    auto rec = start_windows_recorder(cfg, file, sinks);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->path, CapturePath::frame_pipe);
    EXPECT_EQ(rec->encoder.codec, "h264_nvenc");  // the choice stands; only the picture source changed
    EXPECT_TRUE(ring_has(sinks, "x11grab: cannot open the display"));
    auto stats = rec->pump_stats;
    ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= 30; }, std::chrono::milliseconds(30000)));
    ASSERT_TRUE(stop(std::move(*rec)).has_value());
    // The box the grabber wrote went with its file; the capture is the frame pipe's alone.
    std::ifstream in(file, std::ios::binary);
    unsigned char head[4] = {};
    in.read(reinterpret_cast<char*>(head), 4);
    EXPECT_NE(head[3], 0x10);
    EXPECT_EQ(probe(file, "stream=codec_name"), "h264\n");
    std::string calls = standin_calls();
    auto grab = calls.find("-f x11grab"), pipe = calls.find("-f matroska -i -");
    ASSERT_NE(grab, std::string::npos);
    ASSERT_NE(pipe, std::string::npos);
    EXPECT_LT(grab, pipe);
}
