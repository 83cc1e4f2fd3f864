// The real program under a private Xvfb: three WebM files with a burnt-in clock (a format users link
// as POVs; the program's own recordings are reviewed in recorded_review_test), linked in local mode
// as POVs at −2 000, 0 and +1 500 ms, each show the shared time in the WebKitGTK window.
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using lorvek::testing::run_capture;
using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kLocalDatabase;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr int kFps = 25;
constexpr double kFrameMs = 1000.0 / kFps;
constexpr int kWidth = 320, kHeight = 180, kCells = 16, kCellHeight = 20, kStripY = 120, kBias = 10000;

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A clip whose frames carry their shared time as 16 black/white cells (bit i of frame number + bias)
// and as text; `start_ms` is where the clip starts on the shared timeline.
void make_clock_video(const fs::path& out, int start_ms, int seconds) {
    const int start_frames = static_cast<int>(std::lround(start_ms / kFrameMs));
    std::string filter = "drawbox=x=0:y=" + std::to_string(kStripY) + ":w=" + std::to_string(kWidth) + ":h=" +
                         std::to_string(kCellHeight) + ":color=black:t=fill";
    const int cell = kWidth / kCells;
    for (int i = 0; i < kCells; ++i) {
        filter += ",drawbox=x=" + std::to_string(i * cell) + ":y=" + std::to_string(kStripY) + ":w=" + std::to_string(cell) +
                  ":h=" + std::to_string(kCellHeight) + ":color=white:t=fill:enable='eq(mod(floor((n+" +
                  std::to_string(start_frames + kBias) + ")/" + std::to_string(1 << i) + "),2),1)'";
    }
    filter += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:fontsize=28:fontcolor=white:x=12:y=70:"
              "text='%{pts\\:hms}'";
    run_capture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x204060:size=320x180:rate=25:duration=" +
                std::to_string(seconds) + " -filter_threads 1 -vf " + shell_quoted(filter) +
                " -c:v libvpx -b:v 400k -g 25 -auto-alt-ref 0 -deadline realtime -cpu-used 8 -threads 1 " + shell_quoted(out.string()));
}

// The shared time (ms) shown in the cell strip of a window screenshot, with the video's box in CSS
// pixels and the window's scale; nullopt when a cell is neither dark nor light.
std::optional<double> read_strip(const std::string& png, const fs::path& dir, const json& box) {
    const fs::path shot = dir / "shot.png";
    std::ofstream(shot, std::ios::binary) << png;
    const double scale = box["dpr"].get<double>();
    const int x = static_cast<int>(std::lround(box["x"].get<double>() * scale));
    const int w = static_cast<int>(std::lround(box["w"].get<double>() * scale));
    const double h = box["h"].get<double>() * scale;
    const int y = static_cast<int>(std::lround(box["y"].get<double>() * scale + h * kStripY / kHeight));
    const int sh = static_cast<int>(std::lround(h * kCellHeight / kHeight));
    const std::string raw = run_capture("ffmpeg -hide_banner -loglevel error -i " + shell_quoted(shot.string()) + " -vf crop=" +
                                        std::to_string(w) + ":" + std::to_string(sh) + ":" + std::to_string(x) + ":" +
                                        std::to_string(y) + ",scale=320:20:flags=neighbor -f rawvideo -pix_fmt gray -");
    if (raw.size() < static_cast<std::size_t>(kWidth * kCellHeight)) return std::nullopt;
    long n = 0;
    const int row = (kCellHeight / 2) * kWidth;
    for (int i = 0; i < kCells; ++i) {
        const auto v = static_cast<unsigned char>(raw[row + i * (kWidth / kCells) + kWidth / kCells / 2]);
        if (v > 64 && v < 192) return std::nullopt;
        if (v >= 192) n += 1L << i;
    }
    return (n - kBias) * kFrameMs;
}

// Adds one pull and three POVs (the files under the recordings root) to tonight's local session.
const std::string kLinkPovs = std::string(kLocalDatabase) + R"(
    const [files] = arguments;
    const data = await localDbRead();
    const session = data.sessions[0];
    const zero = Date.parse('2026-12-15T20:00:00.000Z');
    const at = (ms) => new Date(zero + ms).toISOString();
    data.pulls.push({ id: 'pull-review', session_id: session.id, title: 'Pull 1', sort_order: 0, pull_index: 1, duration_ms: 10000,
                      started_at: at(0), ended_at: at(10000), source: 'manual', encounter_key: null, created_at: at(0) });
    files.forEach(([id, path, start, length]) => data.videos.push({
        id, session_id: session.id, uploader_id: 'local-user', player_name: id, s3_key: 'local:' + path,
        file_size_bytes: 1, duration_ms: length, state: 'ready', sync_offset_ms: 0,
        // A POV that starts after the pull's start is placed on it by hand, as linking under a pull does.
        fight_id: start > 0 ? 'pull-review' : null, fight_assigned_by: start > 0 ? 'manual' : null,
        captured_at: at(start), take_of: null, take_index: 0, origin: 'file', created_at: at(start) }));
    await localDbWrite(data);
    return [session.group_id, session.id];)";

// Waits (bounded) until `key` is the presenting POV with a settled, shown frame; returns its box.
const char* kSettled = R"(
    const [key] = arguments;
    for (let i = 0; i < 300; i++) {
        const stage = document.querySelector('[data-testid=review-stage]');
        const v = stage && stage.querySelector(`video[data-pov-key="${key}"][data-role=presenting]`);
        if (stage && stage.dataset.presenting === key && v && !v.seeking && v.readyState >= 2 && v.dataset.visible === 'true') {
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const b = v.getBoundingClientRect();
            return { x: b.x, y: b.y, w: b.width, h: b.height, dpr: devicePixelRatio, playhead: Number(stage.dataset.playhead) * 1000 };
        }
        await new Promise((r) => setTimeout(r, 50));
    }
    return document.querySelector('[data-testid=review-stage]')?.outerHTML.slice(0, 2000) ?? document.body.innerText.slice(0, 500);)";

TEST(ReviewScreen, EveryPovShowsTheSharedTimeInTheWindow) {
    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    const fs::path root = fs::path(home.path()) / "Videos" / "lorvek" / "review";
    fs::create_directories(root);
    const json files = json::array({json::array({"pov-a", (root / "a.webm").string(), -2000, 14000}),
                                    json::array({"pov-b", (root / "b.webm").string(), 0, 12000}),
                                    json::array({"pov-c", (root / "c.webm").string(), 1500, 10000})});
    for (const auto& f : files) make_clock_video(f[1].get<std::string>(), f[2].get<int>(), f[3].get<int>() / 1000);

    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 200; i++) {
            const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Continue locally');
            if (b) { b.click(); return true; }
            await new Promise((r) => setTimeout(r, 50));
        }
        return false;)"), true);
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 200; i++) {
            if (document.querySelector('[data-testid=session-list]')) return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        return false;)"), true);
    const json ids = driver.run(kLinkPovs, json::array({files}));
    ASSERT_TRUE(ids.is_array()) << ids.dump();
    // A real navigation: the page loads afresh and local mode reads the database back.
    const std::string origin = driver.run("return location.origin;").get<std::string>();
    driver.command("POST", "/url", {{"url", origin + "/static/" + ids[0].get<std::string>() + "/session/" + ids[1].get<std::string>()}});

    // The POV that started last is presented first; at 0 s it has not started yet.
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 300; i++) {
            const stage = document.querySelector('[data-testid=review-stage]');
            if (stage && stage.dataset.presenting && document.querySelectorAll('[data-testid=pov-chip]').length === 3) {
                return [stage.dataset.presenting, document.querySelector('[data-testid=stage-gap]')?.textContent.includes('was not recording yet') ?? false];
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 500);)"), json::array({"pov-c", true}));
    // 4 s of a 10 s pull.
    ASSERT_EQ(driver.run(lorvek::testing::page::kScrubberSeek, json::array({0.4})), 4);
    for (const char* key : {"pov-a", "pov-b", "pov-c"}) {
        driver.run("document.querySelector(`[data-testid=pov-chip][data-pov-key=\"${arguments[0]}\"] button[aria-pressed]`).click(); return null;",
                   json::array({key}));
        std::optional<double> frame;
        double playhead = 0;
        // A frame caught mid-paint reads as no clock, or as a wrong one when only some of its bits
        // were painted: a clock counts once two screenshots in a row read the same, a bounded number
        // of tries.
        std::optional<double> last;
        for (int attempt = 0; attempt < 20 && !frame; ++attempt) {
            const json box = driver.run(kSettled, json::array({key}));
            ASSERT_TRUE(box.is_object()) << box.dump();
            playhead = box["playhead"].get<double>();
            const std::optional<double> read = read_strip(driver.screenshot_png(), home.path(), box);
            if (read && last && *read == *last) frame = read;
            last = read;
        }
        ASSERT_TRUE(frame.has_value()) << key;
        EXPECT_EQ(playhead, 4000) << key;
        EXPECT_LE(std::abs(*frame - playhead), kFrameMs) << key << " shows " << *frame;
    }
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::ofstream(LORVEK_ARTIFACTS_DIR "/review-three-povs-webkit.png", std::ios::binary) << driver.screenshot_png();
}

}  // namespace
