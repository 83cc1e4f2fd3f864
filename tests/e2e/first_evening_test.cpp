// A new user's first evening in local mode, in the real program under a private Xvfb and PulseAudio:
// a hotkey's marker is made at once and home's recent captures show the recording as soon as it is
// saved; on a review page the first Play moves the clock with the player, on a capture in progress and
// on a recording the program finished, and the stage says it is loading until the picture moves; a
// recording started late shows in the pull it overlaps, and one from another day says so.
#include "commands/capture/mp4_stream.hpp"
#include "support/page_scripts.hpp"
#include "support/pending_actions.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "support/xtest_keyboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lt::page::invoke;
using lt::page::kClick;
using lt::page::kLocalDatabase;
using lt::page::kWaitForExactText;
using lt::page::kWaitForToast;
using lt::page::kWatchToasts;
using lt::page::reload;
using lt::page::set_recording_defaults;
using lt::page::wait_page;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A new user's desktop: a home of its own (in use before anything starts), a private display and a
// sound server.
struct NewUser {
    struct Home : lt::TempDir {
        Home() { lt::use_private_home(path()); }
    };
    NewUser(int width, int height) : xvfb(width, height) {}
    Home home;
    lt::XvfbSession xvfb;
    lt::PulseSession pulse;
};

void continue_locally(lt::WebDriverSession& driver) {
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"button", "Continue locally"})));
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})));
}

// The rows of home's "Recent local captures", once the list has read the folder.
const char* kRecentCaptures = R"(
    const note = () => document.querySelector('[data-testid=recent-captures]')?.textContent.trim() ?? null;
    for (let i = 0; i < 200 && (!note() || note().startsWith('Reading')); i++) await new Promise((r) => setTimeout(r, 50));
    return [...document.querySelectorAll('[data-testid=recent-capture]')].length || note();)";

TEST(FirstEvening, AHotkeyMarkerIsMadeAtOnceAndTheSavedRecordingIsListedOnHome) {
    const NewUser user(1280, 800);
    const std::string& home = user.home.path();
    lt::WebDriverSession driver(kProgram, {"--automation"}, home + "/webdriver.log");
    continue_locally(driver);
    if (HasFatalFailure()) return;
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"framerate", 15}, {"captureCursor", false}});
    invoke(driver, "set_overlay_settings",
           {{"overlay", {{"enabled", false}, {"mode", "auto"}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1},
                         {"show_state", true}, {"show_presence", true}, {"show_night_title", false}}}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.marker.death"}, {"accelerator", "Ctrl+Shift+F7"}, {"label", nullptr}}})}});
    ASSERT_TRUE(reload(driver));
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=sidebar] button", "Record"})));
    // A fresh user has nothing recorded yet.
    ASSERT_EQ(driver.run(kRecentCaptures), "No local captures yet. Hit Record to grab your first POV.");

    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"#lv-picker-title", "What are we recording?"})));
    const json chosen = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const select = document.querySelector('[data-testid=picker-session]');
            const tonight = select && [...select.options].find((o) => o.textContent.startsWith('Today Raid Night'));
            if (tonight) {
                select.value = tonight.value;
                select.dispatchEvent(new Event('change', { bubbles: true }));
                return select.value !== '';
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=recording-picker]')?.textContent ?? null;)");
    ASSERT_EQ(chosen, true);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=hud-label]", "Recording"})));
    driver.run(kWatchToasts);

    // The press is a marker of tonight's session at once: nothing waits in the pending actions.
    lt::XTestKeyboard keyboard;
    keyboard.tap({"Control_L", "Shift_L", "F7"});
    EXPECT_EQ(driver.run(kWaitForToast, json::array({"Death marked"})), true);
    const json markers = driver.run(std::string(kLocalDatabase) + R"(
        for (let i = 0; i < 200; i++) {
            const db = await localDbRead();
            const made = (db?.markers ?? []).filter((m) => m.metadata?.source === 'hotkey');
            if (made.length) return made.map((m) => [m.marker_type, m.label]);
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=toast-stack]')?.textContent ?? null;)");
    EXPECT_EQ(markers, json::array({json::array({"death", "Death"})}));
    const json queued = lt::pending_actions(home);
    EXPECT_TRUE(queued.is_null() || queued.empty()) << queued.dump();

    // Stopped once it holds pictures, and saved, the recording is on home's list without leaving home.
    const std::string capture = invoke(driver, "get_recording_status").value("file_path", "");
    ASSERT_FALSE(capture.empty());
    // Pictures are in the file once its first fragment is: the header before it holds none. A hang
    // bound: two busy cores can take twenty seconds to start ffmpeg.
    ASSERT_TRUE(lt::wait_for([&] {
        const auto boxes = lorvek::commands::capture::list_top_level_boxes(capture);
        return boxes && std::find(boxes->begin(), boxes->end(), "moof") != boxes->end();
    }, 180s)) << capture << " never held a picture; " << invoke(driver, "get_recording_status").dump();
    ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({".lv-eyebrow", "Recording saved"})));
    EXPECT_EQ(driver.run("return location.pathname;"), "/");
    const json rows = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const n = document.querySelectorAll('[data-testid=recent-capture]').length;
            if (n) return n;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=recent-captures]')?.textContent ?? null;)");
    EXPECT_EQ(rows, 1) << invoke(driver, "get_recent_recordings").dump();
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::ofstream(LORVEK_ARTIFACTS_DIR "/first-evening-home-after-recording.png", std::ios::binary) << driver.screenshot_png();
}

// A pull of 60 s from 20:00:00; a POV whose recording began 2 s into it (the program's own kind of
// file: fragmented MP4 with sound, no length in its header) and the same file linked by hand as a
// recording of another day.
const std::string kLinkLateAndOldPovs = std::string(kLocalDatabase) + R"(
    const [path] = arguments;
    const data = await localDbRead();
    const session = data.sessions[0];
    const zero = Date.parse('2026-12-15T20:00:00.000Z');
    const at = (ms) => new Date(zero + ms).toISOString();
    data.pulls.push({ id: 'pull-late', session_id: session.id, title: 'Pull 1', sort_order: 0, pull_index: 1, duration_ms: 60000,
                      started_at: at(0), ended_at: at(60000), source: 'manual', encounter_key: null, created_at: at(0) });
    const pov = (id, captured, manual) => ({
        id, session_id: session.id, uploader_id: 'local-user', player_name: id, s3_key: 'local:' + path,
        file_size_bytes: 1, duration_ms: 0, state: 'ready', sync_offset_ms: 0,
        fight_id: manual ? 'pull-late' : null, fight_assigned_by: manual ? 'manual' : null,
        captured_at: captured, take_of: null, take_index: 0, origin: 'file', created_at: captured });
    data.videos.push(pov('pov-late', at(2000), false), pov('pov-old', '2019-06-01T20:00:00.000Z', true));
    await localDbWrite(data);
    return [session.group_id, session.id];)";

// A 50 s recording with sound, fragmented as a capture is while it records, in the home's recordings.
std::string make_late_file(const std::string& home) {
    const fs::path root = fs::path(home) / "Videos" / "lorvek" / "review";
    fs::create_directories(root);
    const std::string file = (root / "late.mp4").string();
    lt::run_capture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=50 "
                    "-f lavfi -i sine=f=440:duration=50 -c:v libx264 -preset ultrafast -g 60 -c:a aac -shortest "
                    "-f mp4 -movflags frag_keyframe+empty_moov+default_base_moof " + quoted(file));
    return file;
}

// The review of a pull that holds `file` as a POV begun late and an old POV of another day; the
// window is left on that page.
void open_review_of(lt::WebDriverSession& driver, const std::string& file) {
    const json ids = driver.run(kLinkLateAndOldPovs, json::array({file}));
    ASSERT_TRUE(ids.is_array()) << ids.dump();
    const std::string origin = driver.run("return location.origin;").get<std::string>();
    driver.command("POST", "/url", {{"url", origin + "/static/" + ids[0].get<std::string>() + "/session/" + ids[1].get<std::string>()}});
}

void open_late_and_old_review(lt::WebDriverSession& driver, const std::string& file) {
    continue_locally(driver);
    if (::testing::Test::HasFatalFailure()) return;
    open_review_of(driver, file);
}

// On the review opened by open_review_of: the scrubber set `at` s into the pull, then the
// user's Play, which must move the clock, the stage saying it is loading until it does.
void first_play_moves(lt::WebDriverSession& driver, double at) {
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 600; i++) {
            if (document.querySelector('[data-testid=scrubber-track]') && document.querySelector('video[data-role=presenting]')) return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 300);)"), true);

    // `at` s into the 60 s pull the late POV is 2 s less into its file; the user's own click plays it.
    const json seek = driver.run(lt::page::kScrubberSeek, json::array({at / 60}));
    ASSERT_TRUE(seek.is_number() && std::abs(seek.get<double>() - at) < 0.5) << seek.dump();
    const json ready = driver.run(R"(
        const [at] = arguments;
        for (let i = 0; i < 600; i++) {
            const v = document.querySelector('video[data-role=presenting]');
            if (v && v.readyState >= 2 && !v.seeking && Math.abs(v.currentTime - (at - 2)) < 0.1) return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        const v = document.querySelector('video[data-role=presenting]');
        return v ? { time: v.currentTime, readyState: v.readyState, seeking: v.seeking } : null;)", json::array({seek}));
    ASSERT_EQ(ready, true) << ready.dump();
    EXPECT_EQ(driver.run("return !!document.querySelector('[data-testid=stage-loading]');"), false);
    const json play = driver.command("POST", "/element",
                                     {{"using", "xpath"}, {"value", "//*[@data-testid='review-stage']//button[normalize-space()='Play']"}});
    ASSERT_TRUE(play.is_object() && !play.empty()) << play.dump();
    driver.command("POST", "/element/" + play.begin().value().get<std::string>() + "/click", json::object());
    // Until the picture moves, every look at the stage finds it saying so. The bound is for a hang:
    // the engine may fetch much of the file before it starts, so the page looks in turns shorter than
    // the driver's script limit, keeping what it saw between them.
    const char* kWatchFirstPlay = R"(
        const [at] = arguments;
        const stage = document.querySelector('[data-testid=review-stage]');
        const loading = () => document.querySelector('[data-testid=stage-loading]')?.textContent ?? null;
        const seen = (window.__firstPlay ??= { unsaid: [], looks: 0, clicked: performance.now() });
        const unsaid = seen.unsaid;
        const clicked = seen.clicked;
        for (let i = 0; i < 400; i++) {
            const v = document.querySelector('video[data-role=presenting]');
            if (v && !v.paused && v.currentTime >= at - 2 + 1) {
                const moved_at = performance.now();
                // The clock follows the player: a second past where it was set, however late its updates come.
                for (let j = 0; j < 600 && Number(stage.dataset.playhead) < at + 1; j++) await new Promise((r) => setTimeout(r, 50));
                let said = loading();
                for (let j = 0; j < 100 && said; j++) { await new Promise((r) => setTimeout(r, 50)); said = loading(); }
                delete window.__firstPlay;
                return { media: v.currentTime, playhead: Number(stage.dataset.playhead), looks: seen.looks, unsaid, after: said, first_second_ms: Math.round(moved_at - clicked) };
            }
            if (v && v.currentTime < at - 2 + 0.1) {
                seen.looks++;
                if (loading() !== 'Loading the video…') unsaid.push([v.currentTime, v.paused, loading()]);
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        const v = document.querySelector('video[data-role=presenting]');
        return { stuck: true, media: v?.currentTime ?? null, paused: v?.paused ?? null, loading: loading() };)";
    json moved;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(5); std::chrono::steady_clock::now() < bound;) {
        moved = driver.run(kWatchFirstPlay, json::array({seek.get<double>()}));
        if (!moved.contains("stuck")) break;
    }
    ASSERT_FALSE(moved.contains("stuck")) << moved.dump();
    EXPECT_EQ(moved["unsaid"], json::array()) << moved.dump();
    EXPECT_TRUE(moved["after"].is_null()) << "the stage still says it is loading while it plays: " << moved.dump();
    // The shared time is the file's time plus the 2 s it began late; the clock follows it, never ahead.
    const double shared = moved["media"].get<double>() + 2;
    EXPECT_GE(moved["playhead"].get<double>(), at + 1) << moved.dump();
    EXPECT_LE(moved["playhead"].get<double>(), shared + 0.05) << moved.dump();
    std::cerr << "first Play: " << moved.dump() << "\n";
}

TEST(FirstEvening, ALateRecordingShowsInItsPullAndAnOldOneSaysItsDay) {
    const NewUser user(1600, 1000);
    const std::string& home = user.home.path();
    const std::string file = make_late_file(home);
    ASSERT_TRUE(fs::exists(file));
    lt::WebDriverSession driver(kProgram, {"--automation"}, home + "/webdriver.log");
    open_late_and_old_review(driver, file);
    if (HasFatalFailure()) return;

    // Both POVs are in the pull: the one begun late by its overlap, the old one by hand, said in words.
    const json chips = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const chips = [...document.querySelectorAll('[data-testid=pov-chip]')];
            if (chips.length === 2)
                return [document.querySelector('[data-testid=header-sub]')?.textContent.trim(),
                        ...chips.map((c) => [c.dataset.povKey, c.querySelector('[data-testid=pov-offset]')?.textContent ?? ''])];
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 600);)");
    ASSERT_TRUE(chips.is_array()) << chips.dump();
    EXPECT_EQ(chips[0], "1:00 · 2 POVs");
    EXPECT_EQ(chips[1][0], "pov-late");
    EXPECT_EQ(chips[2][0], "pov-old");
    // The old one names the day it was recorded on, not thousands of hours.
    const std::string old_offset = chips[2][1].get<std::string>();
    EXPECT_EQ(old_offset.rfind("another day · ", 0), 0u) << chips.dump();
    EXPECT_NE(old_offset.find("2019"), std::string::npos) << chips.dump();

    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::ofstream(LORVEK_ARTIFACTS_DIR "/first-evening-review-povs.png", std::ios::binary) << driver.screenshot_png();
}

TEST(FirstEvening, TheFirstPlayMovesTheClockAndSaysItIsLoadingUntilThen) {
    const NewUser user(1600, 1000);
    const std::string& home = user.home.path();
    const std::string file = make_late_file(home);
    ASSERT_TRUE(fs::exists(file));
    lt::WebDriverSession driver(kProgram, {"--automation"}, home + "/webdriver.log");
    open_late_and_old_review(driver, file);
    if (HasFatalFailure()) return;
    first_play_moves(driver, 20);
}

// What users review most: a recording the program made and finished on stop (its index at the front).
// The first Play must move the clock there as it does on a second Play, not wait for the engine to
// fetch the file.
TEST(FirstEvening, TheFirstPlayOfARecordingTheProgramFinishedMovesTheClock) {
    const NewUser user(1600, 1000);
    const std::string& home = user.home.path();
    lt::WebDriverSession driver(kProgram, {"--automation"}, home + "/webdriver.log");
    continue_locally(driver);
    if (HasFatalFailure()) return;
    const json started = invoke(driver, "start_recording",
                                {{"config", {{"output_dir", home + "/Videos/lorvek"}, {"encoder", "cpu"}, {"framerate", 15},
                                             {"capture_cursor", false}}}});
    ASSERT_EQ(started["recording"], true) << started.dump();
    const std::string capture = started["file_path"].get<std::string>();
    ASSERT_TRUE(lt::wait_for_media(capture, 6.0, 90s)) << capture;
    ASSERT_EQ(invoke(driver, "stop_recording")["recording"], false);
    ASSERT_TRUE(lt::wait_for(
        [&] {
            const auto boxes = lorvek::commands::capture::list_top_level_boxes(capture);
            return boxes && !boxes->empty() && std::find(boxes->begin(), boxes->end(), "moof") == boxes->end();
        },
        60s)) << capture << " was never finished";
    const auto boxes = lorvek::commands::capture::list_top_level_boxes(capture);
    ASSERT_TRUE(boxes && std::find(boxes->begin(), boxes->end(), "moov") < std::find(boxes->begin(), boxes->end(), "mdat"));

    open_review_of(driver, capture);
    if (HasFatalFailure()) return;
    // 3 s into the pull is 1 s into the recording, which holds 6 s or more.
    first_play_moves(driver, 3);
}

}  // namespace
