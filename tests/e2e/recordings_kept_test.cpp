// Recordings are the user's only copy. The whole program under a private Xvfb, with an ffmpeg on
// PATH that is slow to finish a stopped capture (a long night's buffer on an ordinary disk): quick
// restarts keep every recording in its own place, an exit in the middle of a finish leaves it to the
// next start, a player that began on the fragmented file reads one whole file across the rename,
// and a disk that fills mid-recording is named in the toast.
#include "support/env.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include "commands/capture/mp4_stream.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace lt = lorvek::testing;
using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::invoke;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForBridge;
using lorvek::testing::wait_for;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string read_file(const fs::path& p) { return lt::read_file_or_empty(p.string()); }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool fragmented(const fs::path& file) {
    auto boxes = lorvek::commands::capture::list_top_level_boxes(file);
    return boxes && std::find(boxes->begin(), boxes->end(), "moof") != boxes->end();
}

// Whole fragments of a fragmented capture, in seconds, read from its boxes as the finish reads them.
double fragment_seconds(const fs::path& file) { return lorvek::commands::capture::fragmented_mp4_seconds(file).value_or(-1); }

std::size_t temporaries_under(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with(".capture.remux-")) ++n;
    return n;
}

// Decodes every frame: "" when ffmpeg reads the file to its end without an error, else what it said.
std::string decode_errors(const fs::path& file) {
    const std::string out = lt::run_capture("ffmpeg -v error -i 'file:" + file.string() + "' -f null - 2>&1; echo rc=$?");
    return out == "rc=0\n" ? "" : out;
}

// An ffmpeg that does everything the real one does, but first runs `on_finish` (shell text) when it
// is asked for a finish's stream copy.
class SlowFinishingFfmpeg {
public:
    explicit SlowFinishingFfmpeg(const std::string& on_finish) {
        const std::string real = trimmed(lt::run_capture("command -v ffmpeg"));
        EXPECT_FALSE(real.empty());
        const fs::path tool = fs::path(dir_.path()) / "ffmpeg";
        std::ofstream(tool) << "#!/bin/sh\ncase \"$*\" in *+faststart*) echo copy >> '" << log().string() << "'; " << on_finish
                            << ";; esac\nexec " << real << " \"$@\"\n";
        fs::permissions(tool, fs::perms::owner_all);
        path_ = std::make_unique<lt::ScopedEnv>("PATH", dir_.path() + ":" + std::getenv("PATH"));
    }
    fs::path log() const { return fs::path(dir_.path()) / "copies.log"; }
    std::size_t copies() const {
        const std::string t = read_file(log());
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    }

private:
    TempDir dir_;
    std::unique_ptr<lt::ScopedEnv> path_;
};

json start(WebDriverSession& driver, const std::string& root, bool buffer) {
    return driver.run(
        "try { return await window.__lorvek.invoke('start_recording', {config: arguments[0]}); } catch (e) { return {rejected: e}; }",
        json::array({json{{"output_dir", root}, {"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false},
                          {"buffer_mode", buffer}}}));
}

json stop(WebDriverSession& driver) {
    return driver.run("try { return await window.__lorvek.invoke('stop_recording', {}); } catch (e) { return {rejected: e}; }");
}

// A private display and home; recordings go to the default folder, which needs no pick.
struct PrivateDesktop {
    XvfbSession xvfb{1280, 720};
    TempDir home;
    PrivateDesktop() { lt::use_private_home(home.path()); }
    std::string root() const { return home.path() + "/Videos/lorvek"; }
};

// Closes the window and waits until the program has run its exit steps.
void close_program(std::unique_ptr<WebDriverSession>& driver, const std::string& home) {
    driver->run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    const fs::path log = fs::path(home) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    EXPECT_TRUE(wait_for([&] { return read_file(log).find("Exit steps done") != std::string::npos; }, 60s)) << read_file(log);
    driver.reset();
}

}  // namespace

// Buffering stops, its finish starts copying, and buffering starts again at once, twice over. Every
// recording is kept, each in its own place, each as long as it was recorded.
TEST(RecordingsKept, QuickRestartsWhileFinishingKeepEveryRecording) {
    PrivateDesktop desk;
    const TempDir& home = desk.home;
    const std::string root = desk.root();
    SlowFinishingFfmpeg ffmpeg("sleep 6");
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kWaitForBridge), "object");

    const fs::path buffer_capture = fs::path(root) / "buffer/capture.mp4";
    struct Kept {
        fs::path place;
        double seconds;
    };
    std::vector<Kept> kept;
    json started = start(driver, root, true);
    ASSERT_EQ(started["recording"], true) << started.dump();
    for (int round = 0; round < 2; ++round) {
        // The second runs two seconds past where the first ended: a stop waits for the picture to
        // reach it, so on a loaded machine the first can be longer than it was when the stop came.
        const double wanted = kept.empty() ? 2.0 : kept.back().seconds + 2.0;
        ASSERT_TRUE(wait_for([&] { return fragment_seconds(buffer_capture) >= wanted; }, 60s)) << fragment_seconds(buffer_capture);
        const json stopped = stop(driver);
        ASSERT_EQ(stopped["recording"], false) << stopped.dump();
        const double length = fragment_seconds(buffer_capture);
        started = start(driver, root, true);  // at once: the stop's finish has only just begun
        ASSERT_EQ(started["recording"], true) << started.dump();
        ASSERT_TRUE(started.contains("kept_previous")) << started.dump();
        kept.push_back({started["kept_previous"].get<std::string>(), length});
    }
    ASSERT_TRUE(wait_for([&] { return fragment_seconds(buffer_capture) >= 1.0; }, 60s));
    ASSERT_EQ(stop(driver)["recording"], false);
    kept.push_back({buffer_capture, fragment_seconds(buffer_capture)});
    EXPECT_GE(ffmpeg.copies(), 3u);

    // Every finish settles: nothing left fragmented, no temporary file left behind.
    EXPECT_TRUE(wait_for(
        [&] {
            return temporaries_under(root) == 0 &&
                   std::none_of(kept.begin(), kept.end(), [](const Kept& k) { return fragmented(k.place); });
        },
        120s));
    for (const auto& k : kept) {
        SCOPED_TRACE(k.place.string());
        ASSERT_GT(k.seconds, 0.5);
        EXPECT_NEAR(lt::media_seconds(k.place.string()), k.seconds, 0.3);
        EXPECT_EQ(decode_errors(k.place), "");
    }
    EXPECT_NE(kept[0].place, kept[1].place);
    EXPECT_GT(kept[1].seconds, kept[0].seconds + 1.0) << "the second recording is not the first one again";
}

// A continuous recording stops and the program exits while the finish copies: the capture stays
// whole but fragmented, and the next start of the program finishes it.
TEST(RecordingsKept, AFinishEndedByExitIsDoneAtTheNextStart) {
    PrivateDesktop desk;
    const TempDir& home = desk.home;
    const std::string root = desk.root();
    fs::path capture;
    double length = 0;
    {
        SlowFinishingFfmpeg ffmpeg("exec sleep 600");
        auto driver = std::make_unique<WebDriverSession>(kProgram, std::vector<std::string>{"--automation"},
                                                         home.path() + "/webdriver.log");
        ASSERT_EQ(driver->run(kWaitForBridge), "object");
        const json started = start(*driver, root, false);
        ASSERT_EQ(started["recording"], true) << started.dump();
        capture = fs::path(started["session_dir"].get<std::string>()) / "capture.mp4";
        ASSERT_TRUE(wait_for([&] { return fragment_seconds(capture) >= 2.0; }, 60s));
        ASSERT_EQ(stop(*driver)["recording"], false);
        length = fragment_seconds(capture);
        ASSERT_TRUE(wait_for([&] { return ffmpeg.copies() >= 1; }, 30s));
        close_program(driver, home.path());
    }
    EXPECT_TRUE(fragmented(capture)) << "the exit ended the finish: the capture is as it was";
    EXPECT_NEAR(fragment_seconds(capture), length, 0.01);

    auto driver = std::make_unique<WebDriverSession>(kProgram, std::vector<std::string>{"--automation"},
                                                     home.path() + "/webdriver2.log");
    ASSERT_EQ(driver->run(kWaitForBridge), "object");
    EXPECT_TRUE(wait_for([&] { return !fragmented(capture) && temporaries_under(root) == 0; }, 60s));
    EXPECT_NEAR(lt::media_seconds(capture.string()), length, 0.3);
    EXPECT_EQ(decode_errors(capture), "");
    close_program(driver, home.path());
}

// A player reads the stopped capture through the media server in two ranges, the finish renaming
// the finished file over it in between: it reads the old file to its end. A read from the start
// afterwards gets the finished file.
TEST(RecordingsKept, ARangeReadAcrossTheRenameReadsOneWholeFile) {
    PrivateDesktop desk;
    const TempDir& home = desk.home;
    const std::string root = desk.root();
    SlowFinishingFfmpeg ffmpeg("sleep 4");
    auto driver = std::make_unique<WebDriverSession>(kProgram, std::vector<std::string>{"--automation"},
                                                     home.path() + "/webdriver.log");
    ASSERT_EQ(driver->run(kWaitForBridge), "object");
    const json started = start(*driver, root, false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path capture = fs::path(started["session_dir"].get<std::string>()) / "capture.mp4";
    ASSERT_TRUE(wait_for([&] { return fragment_seconds(capture) >= 2.0; }, 60s));
    ASSERT_EQ(stop(*driver)["recording"], false);
    const std::string old_bytes = read_file(capture);
    ASSERT_TRUE(fragmented(capture));
    const std::string url =
        driver->run("return window.__lorvek.convertFileSrc(arguments[0]);", json::array({capture.string()})).get<std::string>();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

    TempDir out;
    const std::string head = out.path() + "/head", rest = out.path() + "/rest", fresh = out.path() + "/fresh";
    const std::size_t half = old_bytes.size() / 2;
    auto fetch = [&](const std::string& range, const std::string& to) {
        return lt::run_capture("curl -sS -o '" + to + "' -w '%{http_code}' " + (range.empty() ? "" : "-H 'Range: bytes=" + range + "' ") +
                               "'" + url + "'");
    };
    ASSERT_EQ(fetch("0-" + std::to_string(half - 1), head), "206");
    ASSERT_TRUE(wait_for([&] { return !fragmented(capture); }, 60s)) << "the finish never renamed";
    ASSERT_NE(read_file(capture), old_bytes);
    ASSERT_EQ(fetch(std::to_string(half) + "-", rest), "206");
    EXPECT_TRUE(read_file(head) + read_file(rest) == old_bytes) << "the two ranges came from two files";
    ASSERT_EQ(fetch("", fresh), "200");
    EXPECT_TRUE(read_file(fresh) == read_file(capture)) << "a new reader gets the finished file";
    close_program(driver, home.path());
}

// The recordings folder on a small file system that fills while recording: the recorder stops on its
// own, the toast says the disk is full, the capture decodes to its end, the program goes on
// answering, and nothing is offered as after a normal stop.
TEST(RecordingsKept, AFullDiskIsNamedAndTheCaptureKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the recordings needs root";
    PrivateDesktop desk;
    const TempDir& home = desk.home;
    const fs::path root = desk.root();
    fs::create_directories(root);
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root};
    auto driver = std::make_unique<WebDriverSession>(kProgram, std::vector<std::string>{"--automation"},
                                                     home.path() + "/webdriver.log");
    ASSERT_EQ(driver->run(kWaitForBridge), "object");
    ASSERT_EQ(driver->run(kClick, json::array({"Continue locally"})), true);

    // Room for a few seconds of the screen, no more.
    struct statvfs fs_info{};
    ASSERT_EQ(::statvfs(root.c_str(), &fs_info), 0);
    const std::uint64_t free_bytes = std::uint64_t(fs_info.f_bavail) * fs_info.f_frsize;
    const std::uint64_t room = 1536 * 1024;
    ASSERT_GT(free_bytes, room);
    lt::run_capture("fallocate -l " + std::to_string(free_bytes - room) + " '" + (root / "filler.bin").string() + "'");

    const json started = start(*driver, root.string(), false);
    ASSERT_EQ(started["recording"], true) << started.dump();
    const fs::path capture = fs::path(started["session_dir"].get<std::string>()) / "capture.mp4";
    // The page learns of the running recording as after a reload, and watches it from then on.
    ASSERT_TRUE(lt::page::reload(*driver));
    driver->run(lorvek::testing::page::kWatchToasts);
    // The screen changes all the time, so the capture keeps growing until the disk is full.
    driver->run("const d = document.createElement('div'); d.style.cssText = 'position:fixed;inset:0;z-index:99999;pointer-events:none';"
                "document.body.append(d); let n = 0; setInterval(() => { d.style.background = `hsl(${(n += 37) % 360} 90% 50%)`;"
                "d.textContent = String(Math.random()).repeat(40); }, 30); return null;");
    const json toast = driver->run(lorvek::testing::page::kWaitForToast, json::array({"Recording stopped on its own"}));
    ASSERT_EQ(toast, true) << toast.dump();
    const std::string shown =
        driver->run("return (window.__lvToasts ?? []).join(' | ') + ' | ' + document.body.innerText;").get<std::string>();
    EXPECT_NE(shown.find("The disk that holds the recordings is full."), std::string::npos) << shown;
    EXPECT_NE(shown.find("What was captured is saved to " + capture.string()), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Recording saved"), std::string::npos) << "offered as after a normal stop: " << shown;

    // The program goes on answering, and what was captured plays to its end.
    const json status = invoke(*driver, "get_recording_status");
    EXPECT_EQ(status["recording"], false) << status.dump();
    EXPECT_GT(lt::media_seconds(capture.string()), 0.5);
    EXPECT_EQ(decode_errors(capture), "");
    close_program(driver, home.path());
}
