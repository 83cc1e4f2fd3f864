// The recording streams to the service while it is made, in the real program signed in to a loopback
// stand-in for the service: parts arrive in order with their clock fields and the service's partial
// copy already decodes; the program is killed with SIGKILL mid-stream and the next start sends the
// missing tail; a second recording is streamed to the end while the window closes, with one part that
// the service stores but never answers (the sender gives up on it, tries again, and the 409 naming
// the stored size puts it back in step). Every part is sent by the back end, from the file.
#include "support/audio_analysis.hpp"
#include "support/page_scripts.hpp"
#include "support/stand_in_log.hpp"
#include "support/stand_in_service.hpp"
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::wait_for;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr const char* kService = LORVEK_SOURCE_DIR "/tests/e2e/support/stream_service.mjs";
// The web build's service address when no other is configured.
constexpr int kServicePort = 3000;
constexpr std::int64_t MiB = 1024 * 1024;

using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForBridge;
using lorvek::testing::page::kWaitForExactText;
using lorvek::testing::page::kWaitForToast;
using lorvek::testing::page::kWatchToasts;
using lorvek::testing::page::reload;
using lorvek::testing::page::set_recording_defaults;

// Random blocks over the whole window, so the capture grows by megabytes a second.
const char* kNoise = R"(
    const c = document.createElement('canvas');
    c.width = 320; c.height = 200;
    c.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:99999;pointer-events:none;image-rendering:pixelated;opacity:0.9';
    document.body.appendChild(c);
    const g = c.getContext('2d');
    const img = g.createImageData(c.width, c.height);
    const tick = () => {
        if (!c.isConnected) return;
        for (let o = 0; o < img.data.length; o += 65536) crypto.getRandomValues(new Uint8Array(img.data.buffer, o, Math.min(65536, img.data.length - o)));
        for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
        g.putImageData(img, 0, 0);
        setTimeout(tick, 40);
    };
    tick();
    return true;)";

std::vector<json> parts_of(const fs::path& dir, const std::string& video) {
    std::vector<json> out;
    for (auto& r : lt::stand_in_requests(dir))
        if (r["path"] == "/api/sessions/s1/videos/" + video + "/parts" && r["status"] == 200) out.push_back(r);
    return out;
}

bool completed(const fs::path& dir, const std::string& video) {
    for (auto& r : lt::stand_in_requests(dir))
        if (r["path"] == "/api/sessions/s1/videos/" + video + "/complete" && r["status"] == 200) return true;
    return false;
}

std::string sha256(const fs::path& p) { return lt::run_capture("sha256sum '" + p.string() + "'").substr(0, 64); }

std::string read_all(const fs::path& p) { return lt::read_file_or_empty(p.string()); }

void set_defaults(lt::WebDriverSession& driver) {
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"framerate", 25},
                                        {"captureCursor", false}, {"liveUpload", "raw"}});
}

void wait_bridge(lt::WebDriverSession& driver) {
    ASSERT_EQ(driver.run(kWaitForBridge), "object");
}

// Opens the picker, picks the screen, system audio and tonight's session, and starts.
void start_recording(lt::WebDriverSession& driver) {
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"#lv-picker-title", "What are we recording?"})), true);
    const json chosen = driver.run(R"(
        for (let i = 0; i < 600; i++) {
            const on = document.querySelector('[data-testid=picker-sources] [aria-checked=true]');
            const sys = document.querySelector('[data-audio="win-loopback:default"]');
            const select = document.querySelector('[data-testid=picker-session]');
            const tonight = select && [...select.options].find((o) => o.textContent.startsWith('Today Raid Night'));
            if (on && sys && tonight) {
                if (sys.getAttribute('aria-pressed') !== 'true') sys.click();
                select.value = tonight.value;
                select.dispatchEvent(new Event('change', { bubbles: true }));
                await new Promise((r) => setTimeout(r, 100));
                return { audio: sys.getAttribute('aria-pressed'), session: select.value };
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=recording-picker]')?.textContent ?? null;)");
    ASSERT_TRUE(chosen.is_object()) << chosen.dump();
    EXPECT_EQ(chosen["audio"], "true");
    EXPECT_EQ(chosen["session"], "s1");
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=hud-label]", "Recording"})), true);
    ASSERT_EQ(driver.run(kNoise), true);
}

// Parts follow one another without gaps, carry the clock fields, and all but the last are 2–8 MiB.
void expect_parts_in_order(const std::vector<json>& parts, bool last_is_short) {
    std::int64_t offset = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const json& p = parts[i];
        EXPECT_EQ(p["query"]["offset"], std::to_string(offset)) << p.dump();
        const std::int64_t n = p["bytes"].get<std::int64_t>();
        EXPECT_LE(n, 8 * MiB) << p.dump();
        if (i + 1 < parts.size() || !last_is_short) {
            EXPECT_GE(n, 2 * MiB) << p.dump();
        }
        const std::string basis = p["query"].value("mono_basis", "");
        EXPECT_TRUE(basis == "boottime" || basis == "instant") << p.dump();
        EXPECT_GT(std::stoll(p["query"].value("wall_ms", "0")), 1'700'000'000'000LL) << p.dump();
        EXPECT_GE(std::stoll(p["query"].value("mono_ms", "-1")), 0) << p.dump();
        offset += n;
    }
}

}  // namespace

TEST(LiveStream, StreamsWhileRecordingResumesAfterKillAndFinishesBeforeClose) {
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path svc_dir = home.path() + "/service";
    lt::StandInService service(kService, kServicePort, svc_dir);
    ASSERT_EQ(service.wait_listening(), "");

    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    const std::string tone = home.path() + "/tone.wav";
    lt::write_tone_wav(tone, 440, 120);
    lt::BackgroundProcess playing({"paplay", tone});

    // First run: sign in (the stored pair is what a sign-in leaves), record, stream two parts or more.
    auto driver = std::make_unique<lt::WebDriverSession>(kProgram, std::vector<std::string>{"--automation"}, home.path() + "/webdriver-1.log");
    wait_bridge(*driver);
    ASSERT_EQ(driver->run("return await window.__lorvek.invoke('store_tokens', {token: 'stream-token', refreshToken: 'stream-refresh'});"), nullptr);
    set_defaults(*driver);
    ASSERT_TRUE(reload(*driver));
    ASSERT_EQ(driver->run(kWaitForExactText, json::array({"[data-testid=sidebar] button", "Record"})), true);
    driver->run(kWatchToasts);
    start_recording(*driver);

    const json status = driver->run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_TRUE(status["session_dir"].is_string()) << status.dump();
    const fs::path capture1 = fs::path(status["session_dir"].get<std::string>()) / "capture.mp4";
    EXPECT_EQ(driver->run(kWaitForToast, json::array({"Uploading as you play"})), true);
    ASSERT_TRUE(wait_for([&] { return parts_of(svc_dir, "v1").size() >= 2; }, 120s)) << read_all(svc_dir / "requests.jsonl");

    // Halfway through, the service's copy is already a playable file.
    const fs::path partial = home.path() + "/partial.mp4";
    fs::copy_file(svc_dir / "v1.bin", partial);
    EXPECT_EQ(lt::run_capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 'file:" + partial.string() + "'"), "h264\n");
    const std::string decoded = lt::run_capture("ffmpeg -v error -i 'file:" + partial.string() + "' -f null - 2>&1; echo rc=$?");
    EXPECT_NE(decoded.find("rc=0"), std::string::npos) << decoded;

    // SIGKILL mid-stream; the capture's writer goes with it.
    const pid_t program = lt::program_pid(kProgram, home.path());
    ASSERT_GT(program, 0);
    const std::vector<pid_t> children = lt::children_of(program);
    // From now on the service holds parts back, so the capture gets ahead of what it has; one caught
    // on its way by the kill is lost with it, and the next start has a tail to send.
    std::ofstream(svc_dir / "parts-held").close();
    ASSERT_TRUE(wait_for([&] { return fs::file_size(capture1) > fs::file_size(svc_dir / "v1.bin"); }, 60s));
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ASSERT_TRUE(lt::wait_until_gone(program));
    for (pid_t c : children) EXPECT_TRUE(lt::wait_until_gone(c)) << "child " << c << " outlived the program";
    driver.reset();
    const auto stored_at_kill = static_cast<std::int64_t>(fs::file_size(svc_dir / "v1.bin"));
    const auto parts_at_kill = parts_of(svc_dir, "v1").size();
    expect_parts_in_order(parts_of(svc_dir, "v1"), false);
    ASSERT_GT(static_cast<std::int64_t>(fs::file_size(capture1)), stored_at_kill);
    fs::remove(svc_dir / "parts-held");

    // Second run: the stored pair signs in again and the missing tail goes, from the service's size.
    driver = std::make_unique<lt::WebDriverSession>(kProgram, std::vector<std::string>{"--automation"}, home.path() + "/webdriver-2.log");
    wait_bridge(*driver);
    ASSERT_EQ(driver->run(kWaitForToast, json::array({"Finished an interrupted upload"})), true);
    ASSERT_TRUE(wait_for([&] { return completed(svc_dir, "v1"); }, 30s));
    const auto resumed = parts_of(svc_dir, "v1");
    ASSERT_GT(resumed.size(), parts_at_kill);
    EXPECT_EQ(resumed[parts_at_kill]["query"]["offset"], std::to_string(stored_at_kill));
    EXPECT_EQ(sha256(svc_dir / "v1.bin"), sha256(capture1));

    // A second recording, streamed; closing the window waits until its last part and complete went.
    start_recording(*driver);
    const json status2 = driver->run("return await window.__lorvek.invoke('get_recording_status');");
    const fs::path capture2 = fs::path(status2["session_dir"].get<std::string>()) / "capture.mp4";
    ASSERT_TRUE(wait_for([&] { return parts_of(svc_dir, "v2").size() >= 1; }, 120s)) << read_all(svc_dir / "requests.jsonl");
    // The next part is taken and never answered: the back end gives up on it after its stall limit,
    // the same offset goes again, and the service's 409 names what it holds.
    std::ofstream(svc_dir / "parts-swallow").close();
    std::int64_t swallowed_at = -1;
    ASSERT_TRUE(wait_for([&] {
        for (auto& r : lt::stand_in_requests(svc_dir))
            if (r.value("swallowed", false)) swallowed_at = std::stoll(r["query"]["offset"].get<std::string>());
        return swallowed_at >= 0;
    }, 120s)) << read_all(svc_dir / "requests.jsonl");
    const auto resynced = [&] {
        bool refused = false, after = false;
        for (auto& r : lt::stand_in_requests(svc_dir)) {
            if (r["path"] != "/api/sessions/s1/videos/v2/parts") continue;
            const auto offset = std::stoll(r["query"]["offset"].get<std::string>());
            if (r["status"] == 409 && offset == swallowed_at) refused = true;
            if (refused && r["status"] == 200 && offset > swallowed_at) after = true;
        }
        return after;
    };
    const fs::path program_log = fs::path(home.path()) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    ASSERT_TRUE(wait_for(resynced, 150s)) << read_all(svc_dir / "requests.jsonl") << read_all(program_log);
    const pid_t program2 = lt::program_pid(kProgram, home.path());
    ASSERT_GT(program2, 0);
    driver->run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    ASSERT_TRUE(wait_for([&] { return lt::wait_until_gone(program2); }, 120s))
        << read_all(svc_dir / "requests.jsonl") << read_all(program_log);
    EXPECT_TRUE(completed(svc_dir, "v2")) << read_all(svc_dir / "requests.jsonl") << read_all(program_log);
    driver.reset();
    expect_parts_in_order(parts_of(svc_dir, "v2"), true);
    EXPECT_EQ(sha256(svc_dir / "v2.bin"), sha256(capture2));

    // Nothing else was uploaded: two POVs, both streamed, and no transfer of a whole file.
    int initiates = 0;
    for (auto& r : lt::stand_in_requests(svc_dir)) {
        if (r["path"].get<std::string>().ends_with("/initiate")) {
            ++initiates;
            EXPECT_EQ(r["body"]["origin"], "stream") << r.dump();
            EXPECT_EQ(r["body"]["file_size"], 0) << r.dump();
            EXPECT_TRUE(r["body"]["clock"].is_object()) << r.dump();
        }
        EXPECT_FALSE(r["path"].get<std::string>().starts_with("/storage")) << r.dump();
        // Parts leave from the back end (its transfers name themselves), never from the page.
        if (r["path"].get<std::string>().ends_with("/parts")) {
            EXPECT_EQ(r["agent"], "Lorvek") << r.dump();
        }
    }
    EXPECT_EQ(initiates, 2);
    playing.stop();
    service.stop();
}
