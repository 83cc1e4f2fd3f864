// The whole program recording under a private Xvfb: the page starts a recording through the bridge,
// the window is closed, and the exit steps finish the recording before the process ends.
#include "support/env.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kWaitForBridge;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::wait_for;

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

// The pids of processes whose environment carries this test's private home and whose command line
// runs `argv0` (its command line's first word or its binary's path).
std::vector<pid_t> processes_of_home(const std::string& home, const std::string& argv0) {
    std::vector<pid_t> found;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_file(e.path() / "cmdline");
        std::error_code ec;
        if (cmdline.substr(0, cmdline.find('\0')) != argv0 && fs::read_symlink(e.path() / "exe", ec).string() != argv0) continue;
        if (read_file(e.path() / "environ").find("HOME=" + home + '\0') != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

TEST(RecordExitTest, ClosingTheWindowWhileRecordingFinalisesTheSession) {
    XvfbSession xvfb(1280, 720);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    const std::string root = home.path() + "/Videos/lorvek";  // the default root: no folder pick needed
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kWaitForBridge), "object");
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
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(90); std::chrono::steady_clock::now() < bound;) {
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

// The page fills its call pool with probes that never answer (a stand-in ffprobe that hangs on one
// file inside the root) while a recording runs: the capture keeps growing, and closing the window
// still finishes the recording and ends the program in bounded time.
TEST(RecordExitTest, ClosingTheWindowEndsTheProgramWhileHungProbesHoldTheirSlots) {
    XvfbSession xvfb(1280, 720);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    const fs::path root = home.path() + "/Videos/lorvek";
    fs::create_directories(root);
    std::ofstream(root / "hang.mp4") << "x";
    std::string real_probe = lorvek::testing::run_capture("command -v ffprobe");
    while (!real_probe.empty() && (real_probe.back() == '\n' || real_probe.back() == ' ')) real_probe.pop_back();
    ASSERT_FALSE(real_probe.empty());
    TempDir tools;
    const fs::path probes_log = fs::path(tools.path()) / "probes.log";
    const fs::path stand_in = fs::path(tools.path()) / "ffprobe";
    // The program hands ffprobe the file it checked as /proc/<pid>/fd/<n>: the link there names it.
    std::ofstream(stand_in) << "#!/bin/sh\nfor a; do case \"$a\" in *\"/proc/\"*\"/fd/\"*) a=$(readlink \"${a#file:}\");; esac; "
                            << "case \"$a\" in *hang.mp4*) echo started >> '" << probes_log.string()
                            << "'; exec sleep 600;; esac; done\nexec " << real_probe << " \"$@\"\n";
    fs::permissions(stand_in, fs::perms::owner_all);
    lorvek::testing::ScopedEnv path("PATH", tools.path() + ":" + std::getenv("PATH"));

    auto driver = std::make_unique<WebDriverSession>(kProgram, std::vector<std::string>{"--automation"},
                                                     home.path() + "/webdriver.log");
    ASSERT_EQ(driver->run(kWaitForBridge), "object");
    const std::vector<pid_t> programs = processes_of_home(home.path(), fs::canonical(kProgram).string());
    ASSERT_EQ(programs.size(), 1u);
    const json started = driver->run(
        "try { return await window.__lorvek.invoke('start_recording', {config: arguments[0]}); } catch (e) { return {rejected: e}; }",
        json::array({json{{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false}}}));
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path capture = fs::path(started["session_dir"].get<std::string>()) / "capture.mp4";
    ASSERT_TRUE(wait_for([&] { return probed_seconds(probe_capture(capture)) >= 1.0; }, std::chrono::seconds(60)))
        << probe_capture(capture);

    // 64 probes, none awaited: the probes' four slots hang, the other calls are refused at once.
    driver->run("for (let i = 0; i < 64; i++) window.__lorvek.invoke('probe_media_duration', {filePath: arguments[0]})"
                ".catch(() => {}); return null;",
                json::array({(root / "hang.mp4").string()}));
    auto hung = [&] {
        const std::string text = read_file(probes_log);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(wait_for([&] { return hung() >= 4; }, std::chrono::seconds(30))) << hung();
    const auto size_then = fs::file_size(capture);
    EXPECT_TRUE(wait_for([&] { return fs::file_size(capture) > size_then; }, std::chrono::seconds(20)));

    // Closing the window finishes the recording and ends the program, the probes still hanging.
    driver->run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    const fs::path log = fs::path(home.path()) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    EXPECT_TRUE(wait_for([&] { return read_file(log).find("Exit steps done") != std::string::npos; }, std::chrono::seconds(40)))
        << read_file(log);
    EXPECT_TRUE(lorvek::testing::wait_until_gone(programs.front()));
    driver.reset();

    const json meta = json::parse(read_file(capture.parent_path() / "recording.lorvek.json"));
    EXPECT_TRUE(meta.contains("ended_at_iso")) << meta.dump();
    const double on_disk = probed_seconds(probe_capture(capture));
    EXPECT_GE(on_disk, 1.0);
    EXPECT_NEAR(meta["duration_secs"].get<double>(), on_disk, 1.0) << meta.dump();

    // No hung probe outlives the program (any that did is ended here, by pid). A probe sent its kill
    // as the program went can still be on its way out, so give that a bounded while; a probe left
    // running sleeps far longer.
    std::vector<pid_t> left;
    wait_for([&] { return (left = processes_of_home(home.path(), "sleep")).empty(); }, std::chrono::seconds(30));
    EXPECT_TRUE(left.empty()) << left.size() << " hung probes outlived the program";
    for (pid_t p : left) ::kill(p, SIGKILL);
}
