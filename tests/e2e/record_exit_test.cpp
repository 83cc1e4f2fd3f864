// The whole program recording under a private Xvfb: the page starts a recording through the bridge,
// the window is closed, and the exit steps finish the recording before the process ends.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string read_file(const fs::path& p) { return lorvek::testing::read_file_or_empty(p.string()); }

// What ffprobe reads of a capture: "<codec> <duration>" of its video, or "" when it reads nothing
// (yet: the capture is fragmented, so a growing file reads up to its last whole fragment).
std::string probe_capture(const fs::path& file) {
    try {
        return lorvek::testing::run_capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name:format=duration "
                                            "-of default=noprint_wrappers=1:nokey=1 '" + file.string() + "' 2>/dev/null | tr '\\n' ' '");
    } catch (...) {
        return "";
    }
}

double probed_seconds(const std::string& probe) {
    const auto space = probe.find(' ');
    if (space == std::string::npos) return -1;
    try {
        return std::stod(probe.substr(space + 1));
    } catch (...) {
        return -1;
    }
}

}  // namespace

TEST(RecordExitTest, ClosingTheWindowWhileRecordingFinalisesTheSession) {
    XvfbSession xvfb(1280, 720);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    const std::string root = home.path() + "/Videos/lorvek";  // the default root: no folder pick needed
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run("for (let i = 0; i < 100 && !window.__lorvek; i++) await new Promise(r => setTimeout(r, 50));"
                         "return typeof window.__lorvek;"),
              "object");
    const json started = driver.run(
        "try { return await window.__lorvek.invoke('start_recording', {config: arguments[0]}); } catch (e) { return {rejected: e}; }",
        json::array({json{{"output_dir", root}, {"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false}}}));
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path folder = started["session_dir"].get<std::string>();
    // The capture itself holds two seconds before the window closes, however slowly ffmpeg started.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (probed_seconds(probe_capture(folder / "capture.mp4")) < 2.0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(probed_seconds(probe_capture(folder / "capture.mp4")), 2.0) << probe_capture(folder / "capture.mp4");

    driver.run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    const fs::path log = fs::path(home.path()) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    std::string text;
    for (int i = 0; i < 600; ++i) {
        text = read_file(log);
        if (text.find("Exit steps done") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t stopping = text.find("Stopping the recording before exit");
    const size_t done = text.find("Exit steps done");
    ASSERT_NE(stopping, std::string::npos) << text;
    ASSERT_NE(done, std::string::npos) << text;
    EXPECT_LT(stopping, done);

    const json meta = json::parse(read_file(folder / "recording.lorvek.json"));
    EXPECT_TRUE(meta.contains("ended_at_iso")) << meta.dump();
    EXPECT_GE(meta["duration_secs"].get<double>(), 2.0);
    EXPECT_EQ(meta["segment_count"], 1);
    const std::string timeline = read_file(fs::path(home.path()) / "XDG_CONFIG_HOME/lorvek/recording-timeline.log");
    EXPECT_LT(timeline.find(" recording_stop_requested {}"), timeline.find(" recording_stopped {\"bytes\":"));
    EXPECT_NE(timeline.find(" recording_stopped {\"bytes\":"), std::string::npos) << timeline;
    // The finished capture plays: an H.264 video at least as long as what was read before the close.
    const std::string probe = probe_capture(folder / "capture.mp4");
    EXPECT_TRUE(probe.starts_with("h264 ")) << probe;
    EXPECT_GE(probed_seconds(probe), 2.0) << probe;
}
