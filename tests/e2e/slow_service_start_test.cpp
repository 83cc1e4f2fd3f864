// Starting with a kept sign-in while the service takes the connection and never answers who holds it:
// the real program under a private Xvfb and PulseAudio, pointed at a loopback stand-in that holds
// GET /api/auth/me and answers everything else 503. Nothing about recording waits for that answer: a
// game already running starts buffering and the HUD shows, a marker key press made meanwhile waits in
// the pending-actions file, and once the service answers the press is sent and the sign-in confirmed.
#include "support/page_scripts.hpp"
#include "support/pending_actions.hpp"
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/stand_in_log.hpp"
#include "support/stand_in_service.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "support/xtest_keyboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::pending_actions;
using lorvek::testing::wait_for;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr const char* kService = LORVEK_SOURCE_DIR "/tests/e2e/support/marker_service.mjs";
// The web build's service address when no other is configured.
constexpr int kServicePort = 3000;

using lorvek::testing::page::invoke;
using lorvek::testing::page::kWaitForBridge;
using lorvek::testing::page::kWaitForExactText;
using lorvek::testing::page::kWaitForTextWithin;
using lorvek::testing::page::reload;
using lorvek::testing::page::set_recording_defaults;
using lorvek::testing::page::wait_page;

}  // namespace

TEST(SlowServiceAtStart, WithAKeptSignInTheGameTheHudAndHotkeysDoNotWaitForTheService) {
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path svc_dir = home.path() + "/service";
    lt::StandInService service(kService, kServicePort, svc_dir);
    ASSERT_EQ(service.wait_listening(), "");
    // The stand-in game: a copy of sleep under the game's executable name.
    const fs::path game = fs::path(home.path()) / "Game" / "ffxiv_dx11.exe";
    fs::create_directories(game.parent_path());
    fs::copy_file("/bin/sleep", game);

    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kWaitForBridge), "object");
    ASSERT_EQ(invoke(driver, "store_tokens", {{"token", "hud-token"}, {"refreshToken", "hud-refresh"}}), nullptr);
    json defaults = {{"bufferMode", true}, {"autoRecordOnFfxiv", false}, {"encoder", "cpu"}, {"framerate", 15},
                     {"captureCursor", false}, {"liveUpload", "after"}};
    set_recording_defaults(driver, defaults);
    // The HUD program would take the press outcomes; the window's own HUD is what this test reads.
    invoke(driver, "set_overlay_settings",
           {{"overlay", {{"enabled", false}, {"mode", "auto"}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1},
                         {"show_state", true}, {"show_presence", true}, {"show_night_title", false}}}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.marker.death"}, {"accelerator", "Ctrl+Shift+F7"}, {"label", nullptr}}})}});
    invoke(driver, "set_game_process_path", {{"path", game.string()}});
    // Once confirmed by the service, the kept pair's account is known to the program.
    ASSERT_TRUE(reload(driver));
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=sidebar] button", "Record"})));

    // The game starts while nothing records on its own.
    lt::BackgroundProcess playing({game.string(), "600"});
    ASSERT_TRUE(wait_for([&] { return invoke(driver, "get_game_process_status")["running"] == true; }, 60s))
        << invoke(driver, "get_game_process_status").dump();
    ASSERT_FALSE(invoke(driver, "get_recording_status")["recording"].get<bool>());

    // The service goes quiet, auto-record is turned on, and the page starts again on tonight's session.
    const std::size_t me_before = lt::stand_in_requests(svc_dir, "/api/auth/me").size();
    std::ofstream(svc_dir / "silent") << "";
    defaults["autoRecordOnFfxiv"] = true;
    set_recording_defaults(driver, defaults);
    const std::string origin = driver.run("return location.origin;").get<std::string>();
    driver.command("POST", "/url", {{"url", origin + "/static/g1/session/s1"}});
    ASSERT_EQ(driver.run(kWaitForBridge), "object");
    ASSERT_TRUE(wait_for([&] { return lt::stand_in_requests(svc_dir, "/api/auth/me").size() > me_before; }, 30s))
        << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());

    // The game that was already running starts buffering while the interface still waits for the
    // service (its start-up check gives up only after 15 s); the HUD says so.
    ASSERT_TRUE(wait_for([&] { return invoke(driver, "get_recording_status")["recording"] == true; }, 60s))
        << invoke(driver, "get_game_process_status").dump();
    EXPECT_EQ(driver.run("return document.querySelector('[data-testid=lv-root]')?.dataset.loading ?? null;"), "true")
        << "buffering started only after the start-up check was over";
    ASSERT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"})));

    // A marker press is queued for the kept account, for the session of the page.
    lt::XTestKeyboard keyboard;
    keyboard.tap({"Control_L", "Shift_L", "F7"});
    ASSERT_TRUE(wait_for([&] { return pending_actions(home.path()).size() == 1; }, 30s))
        << invoke(driver, "get_hotkey_status").dump() << "\n" << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    const json queued = pending_actions(home.path())[0];
    EXPECT_EQ(queued["action"], "lorvek.marker.death") << queued.dump();
    EXPECT_EQ(queued["session_id"], "s1") << queued.dump();
    EXPECT_EQ(queued["user_id"], "u1") << queued.dump();
    const auto asked = lt::stand_in_requests(svc_dir, "/api/auth/me");
    for (std::size_t i = me_before; i < asked.size(); ++i) EXPECT_EQ(asked[i]["status"], "held") << asked[i].dump();

    // The service answers again: the press goes out as it was made, and the sign-in is confirmed.
    fs::remove(svc_dir / "silent");
    ASSERT_TRUE(wait_for([&] { return pending_actions(home.path()) == json::array(); }, 120s)) << pending_actions(home.path()).dump();
    json sent;
    for (const json& r : lt::stand_in_requests(svc_dir, "/markers/live"))
        if (r["status"] == 200) sent = r;
    ASSERT_TRUE(sent.is_object()) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    EXPECT_EQ(sent["path"], "/api/sessions/s1/markers/live");
    EXPECT_EQ(sent["body"]["client_ref"], queued["client_ref"]) << sent.dump();
    EXPECT_EQ(sent["body"]["marker_type"], "death") << sent.dump();
    EXPECT_TRUE(wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=sidebar]", "kai@example.test"})))
        << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    EXPECT_TRUE(invoke(driver, "get_recording_status")["recording"].get<bool>());

    playing.stop();
    invoke(driver, "stop_recording");
}
