// Hotkey presses and game segments reaching the service, in the real program under a private Xvfb and
// PulseAudio, signed in to a loopback stand-in for the service: an XTest press becomes a live marker
// with its age, as `lorvek_desktop --action` does; while the service answers 503 the presses wait in the pending-actions file and are
// sent later in order, late; Counter-Strike 2 rounds through the real game-state listener are relayed
// into one live ACT import.
#include "support/env.hpp"
#include "support/page_scripts.hpp"
#include "support/pending_actions.hpp"
#include "support/processes.hpp"
#include "support/stand_in_log.hpp"
#include "support/stand_in_service.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "support/xtest_keyboard.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::pending_actions;
using lorvek::testing::wait_for;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr const char* kService = LORVEK_SOURCE_DIR "/tests/e2e/support/stream_service.mjs";
// The web build's service address when no other is configured.
constexpr int kServicePort = 3000;
constexpr std::uint16_t kGsiPort = 37019;  // the program's fixed game-state address

using lorvek::testing::page::invoke;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForBridge;
using lorvek::testing::page::kWaitForExactText;
using lorvek::testing::page::kWaitForToast;
using lorvek::testing::page::kWatchToasts;
using lorvek::testing::page::reload;
using lorvek::testing::page::set_recording_defaults;
using lorvek::testing::page::wait_page;

bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string post_gsi(const fs::path& scratch, const json& body) {
    const fs::path file = scratch / "gsi-body.json";
    std::ofstream(file) << body.dump();
    return lt::run_capture("curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @'" +
                           file.string() + "' http://127.0.0.1:37019/");
}


std::int64_t epoch_of(const json& iso) {
    std::tm tm{};
    strptime(iso.get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

TEST(HotkeyService, PressesReachTheServiceWaitWhileItIsDownAndRoundsShareOneImport) {
    lt::TempDir home;
    lt::use_private_home(home.path());
    // The program's action socket, private to this run.
    const fs::path runtime = home.path() + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    lt::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
    const fs::path svc_dir = home.path() + "/service";
    lt::StandInService service(kService, kServicePort, svc_dir);
    ASSERT_EQ(service.wait_listening(), "");
    ASSERT_TRUE(wait_for([] { return port_free(kGsiPort); }, 120s)) << "port " << kGsiPort << " stayed in use (another run's program?)";

    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kWaitForBridge), "object");
    ASSERT_EQ(invoke(driver, "store_tokens", {{"token", "stream-token"}, {"refreshToken", "stream-refresh"}}), nullptr);
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"framerate", 15},
                                        {"captureCursor", false}, {"liveUpload", "after"}});
    // The HUD would take the press outcomes; this test reads them from the page's toasts.
    invoke(driver, "set_overlay_settings",
           {{"overlay", {{"enabled", false}, {"mode", "auto"}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1},
                         {"show_state", true}, {"show_presence", true}, {"show_night_title", false}}}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.marker.death"}, {"accelerator", "Ctrl+Shift+F7"}, {"label", nullptr}},
                                                             json{{"action", "lorvek.marker.phase"}, {"accelerator", "Ctrl+Shift+F8"}, {"label", nullptr}}})}});
    ASSERT_TRUE(reload(driver));
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=sidebar] button", "Record"})));

    // Record into tonight's session, the one presses and segments belong to.
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"#lv-picker-title", "What are we recording?"})));
    const json chosen = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const select = document.querySelector('[data-testid=picker-session]');
            const tonight = select && [...select.options].find((o) => o.textContent.startsWith('Today Raid Night'));
            if (tonight) {
                select.value = tonight.value;
                select.dispatchEvent(new Event('change', { bubbles: true }));
                return select.value;
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=recording-picker]')?.textContent ?? null;)");
    ASSERT_EQ(chosen, "s1");
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=hud-label]", "Recording"})));
    driver.run(kWatchToasts);
    lt::XTestKeyboard keyboard;

    // A press reaches the service at once, with its age, and says so.
    keyboard.tap({"Control_L", "Shift_L", "F7"});
    ASSERT_TRUE(wait_for([&] { return !lt::stand_in_requests(svc_dir, "/markers/live").empty(); }, 30s))
        << invoke(driver, "get_hotkey_status").dump();
    const json first = lt::stand_in_requests(svc_dir, "/markers/live")[0];
    EXPECT_EQ(first["status"], 200);
    EXPECT_EQ(first["body"]["marker_type"], "death");
    EXPECT_GE(first["body"]["age_ms"].get<std::int64_t>(), 0);
    EXPECT_LT(first["body"]["age_ms"].get<std::int64_t>(), 1000);
    EXPECT_TRUE(first["body"]["client_ref"].is_string());
    EXPECT_EQ(driver.run(kWaitForToast, json::array({"Death marked"})), true);

    // The desktop's own binding runs the command line: the same action as a press, beside the grabs.
    const json status = invoke(driver, "get_hotkey_status");
    EXPECT_EQ(status["socket_path"], (runtime / "lorvek/actions.sock").string()) << status.dump();
    EXPECT_EQ(status["cli"], std::string(kProgram) + " --action") << status.dump();
    EXPECT_EQ(std::system((std::string(kProgram) + " --action lorvek.marker.phase").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return lt::stand_in_requests(svc_dir, "/markers/live").size() >= 2; }, 30s));
    const json by_command = lt::stand_in_requests(svc_dir, "/markers/live")[1];
    EXPECT_EQ(by_command["body"]["marker_type"], "phase");
    EXPECT_EQ(driver.run(kWaitForToast, json::array({"Phase marked"})), true);

    // The service answers 503: three presses wait in the pending-actions file, oldest first.
    std::ofstream(svc_dir / "markers-503") << "";
    const char* keys[] = {"F7", "F8", "F7"};
    for (std::size_t n = 1; n <= 3; ++n) {
        keyboard.tap({"Control_L", "Shift_L", keys[n - 1]});
        ASSERT_TRUE(wait_for([&] { return pending_actions(home.path()).size() == n; }, 30s))
            << n << " presses, queue: " << pending_actions(home.path()).dump();
    }
    const json queued = pending_actions(home.path());
    ASSERT_EQ(queued.size(), 3u) << queued.dump();
    const std::vector<std::string> actions = {"lorvek.marker.death", "lorvek.marker.phase", "lorvek.marker.death"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(queued[i]["action"], actions[i]) << queued.dump();
        EXPECT_EQ(queued[i]["session_id"], "s1") << queued.dump();
        EXPECT_EQ(queued[i]["user_id"], "u1") << queued.dump();
    }
    EXPECT_EQ(driver.run(kWaitForToast, json::array({"3 waiting"})), true);

    // The service is back: the program's own periodic drain sends them in order, with their full age.
    fs::remove(svc_dir / "markers-503");
    ASSERT_TRUE(wait_for([&] { return pending_actions(home.path()) == json::array(); }, 75s))
        << pending_actions(home.path()).dump();
    std::vector<json> sent;
    for (const json& r : lt::stand_in_requests(svc_dir, "/markers/live"))
        if (r["status"] == 200 && r["body"]["client_ref"] != first["body"]["client_ref"] &&
            r["body"]["client_ref"] != by_command["body"]["client_ref"])
            sent.push_back(r);
    ASSERT_EQ(sent.size(), 3u) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    for (std::size_t i = 0; i < 3; ++i) {
        const json& r = sent[i];
        EXPECT_EQ(r["body"]["client_ref"], queued[i]["client_ref"]) << r.dump();
        // The age runs from the press to the send; the stand-in notes the arrival just after.
        const std::int64_t waited = r["t"].get<std::int64_t>() - queued[i]["pressed_at_ms"].get<std::int64_t>();
        const std::int64_t age = r["body"]["age_ms"].get<std::int64_t>();
        EXPECT_LE(age, waited + 5) << r.dump();
        EXPECT_GE(age, waited - 1000) << r.dump();
    }
    EXPECT_EQ(driver.run(kWaitForToast, json::array({"Death marked — sent late"})), true);
    EXPECT_EQ(driver.run(kWaitForToast, json::array({"Phase marked — sent late"})), true);

    // Counter-Strike 2 through the real game-state listener: a 20 s round, then a second one; the relay
    // opens one live import and streams both rounds into it.
    invoke(driver, "set_act_source", {{"source", "auto"}});
    invoke(driver, "set_active_game", {{"game", "cs2"}});
    // The port was free at the start, but other tests' listeners can take it before the program
    // binds; the program tries again every few seconds.
    ASSERT_TRUE(wait_for([&] {
        const json s = invoke(driver, "get_act_status");
        return s["active_game"] == "cs2" && s["active_source"] == "gsi";
    }, 180s)) << "port " << kGsiPort << " taken meanwhile? " << invoke(driver, "get_act_status").dump();
    const fs::path scratch = home.path();
    ASSERT_EQ(post_gsi(scratch, {{"map", {{"name", "de_dust2"}, {"round", 4}}}, {"player", {{"team", "CT"}}}, {"round", {{"phase", "live"}}}}), "200");
    std::this_thread::sleep_for(20s);  // the round's own length
    ASSERT_EQ(post_gsi(scratch, {{"map", {{"name", "de_dust2"}, {"round", 4}}}, {"round", {{"phase", "over"}, {"win_team", "CT"}}}}), "200");
    ASSERT_TRUE(wait_for([&] { return lt::stand_in_requests(svc_dir, "/stream").size() == 1; }, 30s)) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    ASSERT_EQ(post_gsi(scratch, {{"map", {{"name", "de_dust2"}, {"round", 5}}}, {"round", {{"phase", "live"}}}}), "200");
    ASSERT_EQ(post_gsi(scratch, {{"map", {{"name", "de_dust2"}, {"round", 5}}}, {"round", {{"phase", "over"}, {"win_team", "T"}}}}), "200");
    ASSERT_TRUE(wait_for([&] { return lt::stand_in_requests(svc_dir, "/stream").size() == 2; }, 30s)) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());

    const auto imports = lt::stand_in_requests(svc_dir, "/act-imports/initiate");
    ASSERT_EQ(imports.size(), 1u) << "one live import for the session";
    EXPECT_EQ(imports[0]["path"], "/api/sessions/s1/act-imports/initiate");
    EXPECT_EQ(imports[0]["body"]["source_type"], "stream");
    EXPECT_EQ(imports[0]["body"]["source_hash"], "stream:s1:u1");
    const auto streams = lt::stand_in_requests(svc_dir, "/stream");
    for (const json& s : streams) EXPECT_EQ(s["path"], "/api/sessions/s1/act-imports/i1/stream") << s.dump();
    const json round1 = streams[0]["body"]["fights"][0];
    const json round2 = streams[1]["body"]["fights"][0];
    EXPECT_EQ(round1["zone_name"], "de_dust2") << round1.dump();
    EXPECT_EQ(round1["status"], "win") << round1.dump();
    EXPECT_EQ(round1["pull_index"], 5) << round1.dump();
    EXPECT_NEAR(static_cast<double>(epoch_of(round1["ended_at"]) - epoch_of(round1["started_at"])), 20.0, 1.5) << round1.dump();
    EXPECT_EQ(round2["status"], "loss") << round2.dump();
    EXPECT_EQ(round2["pull_index"], 6) << round2.dump();

    invoke(driver, "stop_recording");
    service.stop();
}

TEST(HotkeyService, PressesMadeWhileTheServiceIsDownAtStartAreQueuedForTheKeptSignIn) {
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path svc_dir = home.path() + "/service";
    auto service = std::make_unique<lt::StandInService>(kService, kServicePort, svc_dir);
    ASSERT_EQ(service->wait_listening(), "");

    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    // First run: the stored pair is confirmed by the service (as a sign-in leaves it); keys are bound.
    auto driver = std::make_unique<lt::WebDriverSession>(kProgram, std::vector<std::string>{"--automation"}, home.path() + "/webdriver-1.log");
    ASSERT_EQ(driver->run(kWaitForBridge), "object");
    ASSERT_EQ(invoke(*driver, "store_tokens", {{"token", "stream-token"}, {"refreshToken", "stream-refresh"}}), nullptr);
    invoke(*driver, "set_overlay_settings",
           {{"overlay", {{"enabled", false}, {"mode", "auto"}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1},
                         {"show_state", true}, {"show_presence", true}, {"show_night_title", false}}}});
    invoke(*driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.marker.death"}, {"accelerator", "Ctrl+Shift+F7"}, {"label", nullptr}},
                                                             json{{"action", "lorvek.marker.phase"}, {"accelerator", "Ctrl+Shift+F8"}, {"label", nullptr}}})}});
    ASSERT_TRUE(reload(*driver));
    ASSERT_TRUE(wait_page(*driver, kWaitForExactText, json::array({"[data-testid=sidebar] button", "Record"})));
    const pid_t first = lt::program_pid(kProgram, home.path());
    ASSERT_GT(first, 0);
    driver->run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    ASSERT_TRUE(lt::wait_until_gone(first));
    driver.reset();

    // The service is down when the program starts again: the kept pair stays, unconfirmed.
    service->stop();
    service.reset();
    const std::size_t before = lt::stand_in_requests(svc_dir, "/markers/live").size();
    driver = std::make_unique<lt::WebDriverSession>(kProgram, std::vector<std::string>{"--automation"}, home.path() + "/webdriver-2.log");
    ASSERT_EQ(driver->run(kWaitForBridge), "object");
    // Open tonight's session page (what the presses belong to) the way a link in the page does.
    const json opened = driver->run(R"(
        for (let i = 0; i < 400 && document.querySelector('#lv-root')?.dataset.loading !== 'false'; i++) await new Promise((r) => setTimeout(r, 50));
        const a = document.createElement('a');
        a.href = '/static/g1/session/s1';
        document.body.appendChild(a);
        a.click();
        for (let i = 0; i < 200 && location.pathname !== '/static/g1/session/s1'; i++) await new Promise((r) => setTimeout(r, 50));
        return location.pathname;)");
    ASSERT_EQ(opened, "/static/g1/session/s1");
    lt::XTestKeyboard keyboard;
    const char* keys[] = {"F7", "F8"};
    for (std::size_t n = 1; n <= 2; ++n) {
        keyboard.tap({"Control_L", "Shift_L", keys[n - 1]});
        ASSERT_TRUE(wait_for([&] { return pending_actions(home.path()).size() == n; }, 30s))
            << n << " presses, queue: " << pending_actions(home.path()).dump();
    }
    const json queued = pending_actions(home.path());
    const std::vector<std::string> actions = {"lorvek.marker.death", "lorvek.marker.phase"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(queued[i]["action"], actions[i]) << queued.dump();
        EXPECT_EQ(queued[i]["session_id"], "s1") << queued.dump();
        EXPECT_EQ(queued[i]["user_id"], "u1") << queued.dump();
    }

    // The service comes back: the presses go out in order, with their full age, and leave the queue.
    service = std::make_unique<lt::StandInService>(kService, kServicePort, svc_dir);
    ASSERT_EQ(service->wait_listening(), "");
    ASSERT_TRUE(wait_for([&] { return pending_actions(home.path()) == json::array(); }, 120s)) << pending_actions(home.path()).dump();
    const auto all = lt::stand_in_requests(svc_dir, "/markers/live");
    ASSERT_EQ(all.size(), before + 2) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    for (std::size_t i = 0; i < 2; ++i) {
        const json& r = all[before + i];
        EXPECT_EQ(r["status"], 200) << r.dump();
        EXPECT_EQ(r["body"]["client_ref"], queued[i]["client_ref"]) << r.dump();
        const std::int64_t waited = r["t"].get<std::int64_t>() - queued[i]["pressed_at_ms"].get<std::int64_t>();
        EXPECT_LE(r["body"]["age_ms"].get<std::int64_t>(), waited + 5) << r.dump();
        EXPECT_GE(r["body"]["age_ms"].get<std::int64_t>(), waited - 1000) << r.dump();
    }
    service->stop();
}
