// Recording driven by the game in the real window under a private Xvfb and PulseAudio: a stand-in
// game process starts and stops buffering, ACT log lines and Counter-Strike 2 game-state posts cut
// clips of their segments, and XTest key presses on bound hotkeys save the buffer and stop.
#include "support/page_scripts.hpp"
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "support/xtest_keyboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::media_seconds;
using lorvek::testing::wait_for_media;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr const char* kSavage = "AAC Light-heavyweight M4 (Savage)";

using lorvek::testing::page::invoke;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForTextWithin;
using lorvek::testing::page::kWaitGone;
using lorvek::testing::page::set_recording_defaults;
using lorvek::testing::page::wait_page;

// Polls a command (bounded: 60 s unless told) until the check holds; gives the last answer.
template <class Check>
json wait_for_command(lt::WebDriverSession& driver, const std::string& command, Check check,
                      std::chrono::seconds limit = 60s) {
    json last;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        last = invoke(driver, command);
        if (check(last)) return last;
        std::this_thread::sleep_for(200ms);
    }
    return last;
}

// Every saved clip under the recordings root: an .mp4 other than a capture, with its sidecar beside it.
std::set<std::string> clips(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".mp4" && p.filename() != "capture.mp4" && !p.filename().string().starts_with("."))
            out.insert(p.string());
    }
    return out;
}

// Waits (bounded: 90 s) for a clip not in `before` whose sidecar is written; gives its path.
std::string wait_for_new_clip(const std::string& root, const std::set<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& c : clips(root)) {
            if (before.contains(c)) continue;
            const std::string sidecar = (fs::path(c).parent_path() / "recording.lorvek.json").string();
            const std::string text = lt::read_file_or_empty(sidecar);
            if (!text.empty() && json::accept(text)) return c;
        }
        std::this_thread::sleep_for(250ms);
    }
    return {};
}

json sidecar_of(const std::string& clip) {
    return json::parse(lt::read_file_or_empty((fs::path(clip).parent_path() / "recording.lorvek.json").string()));
}

std::int64_t epoch_of(const json& iso) {
    std::tm tm{};
    const std::string s = iso.get<std::string>();
    strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

void append(const fs::path& log, const std::string& lines) {
    std::ofstream(log, std::ios::app) << lines;
}

std::string post_gsi(const json& body) {
    const std::string file = "/tmp/lorvek-gsi-body-" + std::to_string(::getpid()) + ".json";
    std::ofstream(file) << body.dump();
    const std::string code = lt::run_capture("curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @" +
                                             file + " http://127.0.0.1:37019/");
    fs::remove(file);
    return code;
}

void start_from_picker(lt::WebDriverSession& driver) {
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"#lv-picker-title", "What are we recording?"})));
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
}

}  // namespace

TEST(GameRecording, GameProcessActLogGameStateAndHotkeysDriveTheRecording) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path act = fs::path(home.path()) / "act-logs";
    fs::create_directories(act);
    const fs::path log = act / "Network_20260101.log";
    std::ofstream(log) << "01|2026-01-01T00:00:00|80|Town|h\n";
    // The stand-in game: a copy of sleep under the game's executable name.
    const fs::path game = fs::path(home.path()) / "Game" / "ffxiv_dx11.exe";
    fs::create_directories(game.parent_path());
    fs::copy_file("/bin/sleep", game);

    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})));
    set_recording_defaults(driver, json{{"bufferMode", true}, {"autoRecordOnFfxiv", true}, {"encoder", "cpu"}, {"framerate", 15},
                                        {"captureCursor", false}, {"defaultSaveSeconds", 10}});
    // The HUD would take the hotkey outcomes; this test reads them from the page's toasts.
    const json overlay_off = {{"enabled", false}, {"mode", "auto"}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1},
                              {"show_state", true}, {"show_presence", true}, {"show_night_title", false}};
    invoke(driver, "set_overlay_settings", json{{"overlay", overlay_off}});
    driver.run("location.reload(); return null;");
    ASSERT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})));
    invoke(driver, "set_game_process_path", {{"path", game.string()}});
    invoke(driver, "set_act_log_dir", {{"path", act.string()}});
    invoke(driver, "set_act_source", {{"source", "file"}});
    invoke(driver, "set_active_game", {{"game", "ffxiv"}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.save-buffer"}, {"accelerator", "Ctrl+Shift+F9"}, {"label", nullptr}},
                                                             json{{"action", "lorvek.stop"}, {"accelerator", "Ctrl+Shift+F10"}, {"label", nullptr}}})}});
    const std::string root = home.path();

    // The game starts: buffering starts on its own.
    auto playing = std::make_unique<lt::BackgroundProcess>(std::vector<std::string>{game.string(), "600"});
    ASSERT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"})));
    const json status = invoke(driver, "get_recording_status");
    ASSERT_TRUE(status["recording"].get<bool>()) << status.dump();
    const std::string capture = status["file_path"].get<std::string>();
    const json attached = wait_for_command(driver, "get_act_status", [](const json& s) { return s["active_source"] == "file"; });
    ASSERT_EQ(attached["active_source"], "file") << attached.dump();
    ASSERT_TRUE(wait_for_media(capture, 16, 90s));

    // Combat in town is no segment; a 20 s pull in a Savage zone, ended by leaving it, is clipped.
    append(log, "21|2026-01-01T00:00:01|combat\n21|2026-01-01T00:00:02|combat\n");
    append(log, std::string("01|2026-01-01T00:00:03|3E9|") + kSavage + "|h\n21|2026-01-01T00:00:04|combat\n");
    std::this_thread::sleep_for(20s);  // the pull's own length, the input of this case
    append(log, "01|2026-01-01T00:00:25|80|Town|h\n");
    const std::string pull_clip = wait_for_new_clip(root, {});
    ASSERT_FALSE(pull_clip.empty());
    const json pull_meta = sidecar_of(pull_clip);
    EXPECT_EQ(pull_meta["zone_name"], kSavage) << pull_meta.dump();
    EXPECT_EQ(pull_meta["zone_id"], "3E9") << pull_meta.dump();
    const auto pull_secs = epoch_of(pull_meta["combat_ended_at_utc"]) - epoch_of(pull_meta["combat_started_at_utc"]);
    EXPECT_GE(pull_secs, 19) << pull_meta.dump();
    EXPECT_NEAR(media_seconds(pull_clip), static_cast<double>(pull_secs + 15), 2.5) << pull_meta.dump();
    EXPECT_EQ(clips(root).size(), 1u) << "the town's combat must not be clipped";

    // The save key, pressed through XTest, cuts a clip of the default length and says so.
    lt::XTestKeyboard keyboard;
    std::set<std::string> before = clips(root);
    keyboard.tap({"Control_L", "Shift_L", "F9"});
    const std::string key_clip = wait_for_new_clip(root, before);
    ASSERT_FALSE(key_clip.empty()) << invoke(driver, "get_hotkey_status").dump() << "\n"
                                   << driver.run("return document.querySelector('[data-testid=toast-stack]')?.textContent;").dump();
    EXPECT_NEAR(media_seconds(key_clip), 10.0, 1.0);
    EXPECT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=toast-stack]", "Buffer saved"})));

    // Three presses in a row: two saves run at once, the third waits its turn, and all three are made.
    before = clips(root);
    for (int i = 0; i < 3; ++i) keyboard.tap({"Control_L", "Shift_L", "F9"});
    std::set<std::string> pressed;
    for (const auto bound = std::chrono::steady_clock::now() + 120s;
         pressed.size() < 3 && std::chrono::steady_clock::now() < bound; std::this_thread::sleep_for(250ms)) {
        pressed.clear();
        for (const auto& c : clips(root))
            if (!before.contains(c) && json::accept(lt::read_file_or_empty((fs::path(c).parent_path() / "recording.lorvek.json").string())))
                pressed.insert(c);
    }
    EXPECT_EQ(pressed.size(), 3u) << driver.run("return document.querySelector('[data-testid=toast-stack]')?.textContent;").dump();
    for (const auto& c : pressed) EXPECT_NEAR(media_seconds(c), 10.0, 1.0) << c;

    // The game exits: the recording it started stops.
    playing->stop();
    ASSERT_TRUE(wait_page(driver, kWaitGone, json::array({"[data-testid=recording-hud]"})));
    EXPECT_FALSE(invoke(driver, "get_recording_status")["recording"].get<bool>());

    // A recording the user started survives the game's start and exit.
    start_from_picker(driver);
    ASSERT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"})));
    const std::string manual_capture = invoke(driver, "get_recording_status")["file_path"].get<std::string>();
    // The watcher reports changes it sees at its polls: wait for the page to hear the start first.
    driver.run(R"(
        const seen = (running) => new Promise((ok) => window.__lorvek.listen('game-process-changed', (e) => { if (e.payload.running === running) ok(true); }));
        window.__gameStarted = seen(true);
        window.__gameEnded = seen(false);
        return null;)");
    playing = std::make_unique<lt::BackgroundProcess>(std::vector<std::string>{game.string(), "600"});
    ASSERT_EQ(driver.run("return await Promise.race([window.__gameStarted, new Promise((r) => setTimeout(() => r(false), 20000))]);"), true);
    playing->stop();
    // The exit reaches the page, then the recording's own clock runs on for two more seconds.
    const json still = driver.run(R"(
        const ended = await Promise.race([window.__gameEnded, new Promise((r) => setTimeout(() => r(false), 15000))]);
        if (!ended) return 'no exit event';
        const clock = () => document.querySelector('[data-testid=hud-time]')?.textContent.trim();
        const seen = new Set([clock()]);
        for (let i = 0; i < 100 && seen.size < 3; i++) {
            await new Promise((r) => setTimeout(r, 100));
            if (clock() === undefined) return 'the recording stopped';
            seen.add(clock());
        }
        return [await window.__lorvek.invoke('get_recording_status'), document.querySelector('[data-testid=hud-label]')?.textContent.trim()];)");
    ASSERT_TRUE(still.is_array()) << still.dump();
    EXPECT_TRUE(still[0]["recording"].get<bool>()) << still.dump();
    EXPECT_EQ(still[0]["file_path"], manual_capture);
    EXPECT_EQ(still[1], "Buffering");

    // A 20 s Counter-Strike 2 round through the real game-state listener gives a clip of 20 + 15 s.
    invoke(driver, "set_act_source", {{"source", "auto"}});
    invoke(driver, "set_active_game", {{"game", "cs2"}});
    // The listener takes the game's fixed port, which other tests' listeners hold now and then: the
    // program tries again every few seconds, so wait long enough for theirs to let go.
    const json gsi = wait_for_command(
        driver, "get_act_status", [](const json& s) { return s["active_game"] == "cs2" && s["active_source"] == "gsi"; }, 180s);
    ASSERT_EQ(gsi["active_source"], "gsi") << "port 37019 stayed taken (another test's listener?): " << gsi.dump();
    ASSERT_TRUE(wait_for_media(manual_capture, 16, 90s));
    before = clips(root);
    ASSERT_EQ(post_gsi({{"map", {{"name", "de_dust2"}, {"round", 4}}}, {"player", {{"team", "CT"}}}, {"round", {{"phase", "live"}}}}), "200");
    std::this_thread::sleep_for(20s);  // the round's own length
    ASSERT_EQ(post_gsi({{"map", {{"name", "de_dust2"}, {"round", 4}}}, {"round", {{"phase", "over"}, {"win_team", "CT"}}}}), "200");
    const std::string round_clip = wait_for_new_clip(root, before);
    ASSERT_FALSE(round_clip.empty());
    const json round_meta = sidecar_of(round_clip);
    EXPECT_EQ(round_meta["zone_name"], "de_dust2") << round_meta.dump();
    EXPECT_EQ(round_meta["segment_outcome"], "win") << round_meta.dump();
    EXPECT_EQ(round_meta["segment_index"], 5) << round_meta.dump();
    const auto round_secs = epoch_of(round_meta["combat_ended_at_utc"]) - epoch_of(round_meta["combat_started_at_utc"]);
    EXPECT_NEAR(static_cast<double>(round_secs), 20.0, 1.5) << round_meta.dump();
    EXPECT_NEAR(media_seconds(round_clip), static_cast<double>(round_secs + 15), 2.5) << round_meta.dump();

    // The stop key ends the recording.
    keyboard.tap({"Control_L", "Shift_L", "F10"});
    ASSERT_TRUE(wait_page(driver, kWaitGone, json::array({"[data-testid=recording-hud]"})));
    EXPECT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=toast-stack]", "Recording stopped"})));
    EXPECT_FALSE(invoke(driver, "get_recording_status")["recording"].get<bool>());
}

TEST(GameRecording, AGameAlreadyRunningWhenTheProgramStartsIsRecorded) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path game = fs::path(home.path()) / "Game" / "ffxiv_dx11.exe";
    fs::create_directories(game.parent_path());
    fs::copy_file("/bin/sleep", game);

    // First run: local mode, auto-record on, the game program configured; then the program is closed.
    auto driver = std::make_unique<lt::WebDriverSession>(kProgram, std::vector<std::string>{"--automation"}, home.path() + "/webdriver-1.log");
    ASSERT_EQ(driver->run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_TRUE(wait_page(*driver, kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})));
    set_recording_defaults(*driver, json{{"bufferMode", true}, {"autoRecordOnFfxiv", true}, {"encoder", "cpu"}, {"framerate", 15},
                                         {"captureCursor", false}});
    invoke(*driver, "set_game_process_path", {{"path", game.string()}});
    const pid_t first = lt::program_pid(kProgram, home.path());
    ASSERT_GT(first, 0);
    driver->run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    ASSERT_TRUE(lt::wait_until_gone(first));
    driver.reset();

    // The game starts while the program is closed, then the program starts again.
    auto playing = std::make_unique<lt::BackgroundProcess>(std::vector<std::string>{game.string(), "600"});
    driver = std::make_unique<lt::WebDriverSession>(kProgram, std::vector<std::string>{"--automation"}, home.path() + "/webdriver-2.log");
    ASSERT_TRUE(wait_page(*driver, kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})))
        << "local mode did not come back";
    // Buffering starts on its own, without any event after the page began listening.
    ASSERT_TRUE(wait_page(*driver, kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"})))
        << invoke(*driver, "get_game_process_status").dump();
    const json status = invoke(*driver, "get_recording_status");
    ASSERT_TRUE(status["recording"].get<bool>()) << status.dump();
    ASSERT_TRUE(wait_for_media(status["file_path"].get<std::string>(), 2, 90s));

    // The game exits: the recording it started stops.
    playing->stop();
    ASSERT_TRUE(wait_page(*driver, kWaitGone, json::array({"[data-testid=recording-hud]"})));
    EXPECT_FALSE(invoke(*driver, "get_recording_status")["recording"].get<bool>());
}
