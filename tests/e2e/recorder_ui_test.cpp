// The program's main road in the real window under a private Xvfb and PulseAudio: continue locally,
// Record, pick the screen and system audio while a tone plays, stop, and keep the recording as a POV
// of tonight's session through the after-recording prompt. Then buffer mode's save button writes a
// clip, and closing the window while it records finishes the recording's sidecar.
#include "support/page_scripts.hpp"
#include "support/audio_analysis.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::wait_for_media;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string read_file(const fs::path& p) { return lorvek::testing::read_file_or_empty(p.string()); }

using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForExactText;
using lorvek::testing::page::kWaitGone;
using lorvek::testing::page::set_recording_defaults;

void screenshot(lt::WebDriverSession& driver, const std::string& name) {
    driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    const std::string png = driver.screenshot_png();
    ASSERT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(std::string(LORVEK_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << png;
}

std::string probe(const std::string& file, const std::string& stream, const std::string& entry) {
    return lt::run_capture("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entry + " -of csv=p=0 'file:" + file + "'");
}

// The recording defaults the screens keep in the page's storage, written before the picker opens.
void set_defaults(lt::WebDriverSession& driver, bool buffer) {
    set_recording_defaults(driver, json{{"bufferMode", buffer}, {"encoder", "cpu"}, {"framerate", 15},
                                        {"captureCursor", false}, {"defaultSaveSeconds", 10}});
}

// Opens the picker, checks that the screen and system audio are chosen, and starts.
void start_from_picker(lt::WebDriverSession& driver, const char* shot) {
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"#lv-picker-title", "What are we recording?"})), true);
    const json chosen = driver.run(R"(
        const tonightOf = (select) => select && [...select.options].find((o) => o.textContent.startsWith('Today Raid Night'));
        for (let i = 0; i < 600; i++) {
            const on = document.querySelector('[data-testid=picker-sources] [aria-checked=true]');
            const sys = document.querySelector('[data-audio="win-loopback:default"]');
            // The picker has settled once the group's sessions are listed: its group, and the choice
            // it starts from, no longer change under the test.
            if (on && sys && tonightOf(document.querySelector('[data-testid=picker-session]'))) {
                let audio = null, session = null, tonight = null;
                for (let w = 0; w < 600; w++) {
                    const button = document.querySelector('[data-audio="win-loopback:default"]');
                    const select = document.querySelector('[data-testid=picker-session]');
                    tonight = tonightOf(select);
                    audio = button?.getAttribute('aria-pressed');
                    session = select?.value;
                    if (audio === 'true' && tonight && session === tonight.value) break;
                    if (button && audio !== 'true') button.click();
                    if (select && tonight && session !== tonight.value) {
                        select.value = tonight.value;
                        select.dispatchEvent(new Event('change', { bubbles: true }));
                    }
                    await new Promise((r) => setTimeout(r, 50));
                }
                return { source: on.textContent.trim(), audio, session };
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        return null;)");
    ASSERT_TRUE(chosen.is_object()) << chosen.dump();
    EXPECT_EQ(chosen["audio"], "true");
    if (shot) screenshot(driver, shot);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
}

}  // namespace

TEST(RecorderUi, RecordStopAndKeepAsPovThenBufferAndCloseWhileRecording) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const std::string tone = home.path() + "/tone.wav";
    lt::write_tone_wav(tone, 440, 60);
    lt::BackgroundProcess playing({"paplay", tone});
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    set_defaults(driver, false);
    // The tone is playing into the null sink before the capture starts listening.
    bool tone_playing = false;
    for (const auto bound = std::chrono::steady_clock::now() + 30s; !tone_playing && std::chrono::steady_clock::now() < bound;) {
        tone_playing = !pulse.pactl("list short sink-inputs").empty();
        if (!tone_playing) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(tone_playing) << "paplay never reached the sound server";
    start_from_picker(driver, "recorder-picker.png");

    // The bar shows "Recording" right after the start, while the start's toasts are up: its stop
    // control is the element at its own centre (nothing covers it), and it stays in view with the
    // page scrolled to its end.
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=hud-label]", "Recording"})), true);
    const json hud = driver.run(R"(
        const stop = document.querySelector('[data-testid=recording-hud] button[aria-label="Stop recording"]');
        if (!stop) return null;
        const look = () => {
            const r = stop.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { inView: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
                     covered: !(hit === stop || stop.contains(hit)), by: hit ? hit.className || hit.tagName : null };
        };
        const toasts = document.querySelectorAll('[data-testid=toast-stack] > *').length;
        const first = look();
        const page = document.querySelector('[data-testid=page-area]');
        const spacer = document.createElement('div');
        spacer.style.height = '4000px';
        spacer.style.flex = 'none';  // the page area is a flex column: keep the spacer's height
        page.appendChild(spacer);
        page.scrollTop = page.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const scrolled = page.scrollTop > 0 && Math.abs(page.scrollTop + page.clientHeight - page.scrollHeight) <= 1;
        const after = look();
        spacer.remove();
        return { toasts, first, scrolled, after };)");
    ASSERT_TRUE(hud.is_object()) << hud.dump();
    EXPECT_GE(hud["toasts"].get<int>(), 1) << "the start put up no toast: " << hud.dump();
    EXPECT_EQ(hud["first"]["inView"], true) << hud.dump();
    EXPECT_EQ(hud["first"]["covered"], false) << hud.dump();
    EXPECT_EQ(hud["scrolled"], true) << hud.dump();
    EXPECT_EQ(hud["after"]["inView"], true) << hud.dump();
    EXPECT_EQ(hud["after"]["covered"], false) << hud.dump();

    // A clock that runs (waited for, bounded, not timed).
    const json clock = driver.run(R"(
        const t = () => document.querySelector('[data-testid=hud-time]')?.textContent.trim();
        const first = t();
        for (let i = 0; i < 300 && t() === first; i++) await new Promise((r) => setTimeout(r, 50));
        return [first, t()];)");
    ASSERT_TRUE(clock.is_array()) << clock.dump();
    EXPECT_NE(clock[0], clock[1]) << clock.dump();
    screenshot(driver, "recorder-hud.png");
    // Enough on disk for the checks below, however slowly ffmpeg started.
    const json running = driver.run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_TRUE(running["file_path"].is_string()) << running.dump();
    ASSERT_TRUE(wait_for_media(running["file_path"].get<std::string>(), 4.5));
    ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);

    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=prompt-file]", "capture.mp4"})), true);
    screenshot(driver, "recorder-prompt.png");
    ASSERT_EQ(driver.run(kClick, json::array({"Upload now", "[data-testid=after-recording-prompt]"})), true);
    ASSERT_EQ(driver.run(kWaitGone, json::array({"[data-testid=after-recording-prompt]"})), true);

    // The local database now holds the file as a POV of tonight's session.
    const json linked = driver.run(std::string(lorvek::testing::page::kLocalDatabase) + R"(
        const db = await localDbRead();
        const night = db.sessions.find((s) => s.title === 'Today Raid Night');
        return { night: night.id, videos: db.videos };)");
    ASSERT_EQ(linked["videos"].size(), 1u) << linked.dump();
    const json& video = linked["videos"][0];
    EXPECT_EQ(video["session_id"], linked["night"]);
    EXPECT_EQ(video["origin"], "file");
    // A linked file is keyed by its path on this machine.
    const std::string key = video["s3_key"].get<std::string>();
    ASSERT_TRUE(key.starts_with("local:")) << video.dump();
    const std::string file = key.substr(6);
    ASSERT_TRUE(file.ends_with("/capture.mp4") && fs::exists(file)) << video.dump();
    EXPECT_GT(video["duration_ms"].get<double>(), 4000) << video.dump();

    // An h264 capture whose audio track carries the tone.
    EXPECT_EQ(probe(file, "v:0", "codec_name"), "h264\n");
    EXPECT_EQ(probe(file, "a:0", "codec_name"), "aac\n");
    auto sound = lt::decode_mono_48k({"-i", "file:" + file});
    ASSERT_GT(sound.size(), 48000u * 3);
    EXPECT_NEAR(lt::dominant_frequency(sound), 440, 3);

    // Buffer mode: the bar's save button writes a clip, which the prompt offers.
    set_defaults(driver, true);
    start_from_picker(driver, nullptr);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=hud-label]", "Buffering"})), true);
    // The clip is cut from what is on disk: four seconds of buffering, and its first fragments there.
    const auto buffering_since = std::chrono::steady_clock::now();
    const json buffering = driver.run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_TRUE(buffering["session_dir"].is_string()) << buffering.dump();
    ASSERT_TRUE(wait_for_media(buffering["session_dir"].get<std::string>() + "/capture.mp4", 3.5));
    std::this_thread::sleep_until(buffering_since + 4s);
    ASSERT_EQ(driver.run(kClick, json::array({"Save last 10s", "[data-testid=recording-hud]"})), true);
    const json clip = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const f = document.querySelector('[data-testid=prompt-file]');
            if (f) return f.textContent.trim();
            const err = document.querySelector('[data-testid=hud-save-error]');
            if (err) return { error: err.textContent.trim() };
            await new Promise((r) => setTimeout(r, 50));
        }
        return null;)");
    ASSERT_TRUE(clip.is_string()) << clip.dump();
    fs::path clip_path;
    for (auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.path().filename() == clip.get<std::string>()) clip_path = e.path();
    ASSERT_FALSE(clip_path.empty()) << clip.dump();
    EXPECT_GT(fs::file_size(clip_path), 0u);
    EXPECT_EQ(probe(clip_path.string(), "v:0", "codec_name"), "h264\n");

    // Closing the window while it records: no upload runs, so the window closes at once and the
    // program's exit steps finish the recording and its sidecar.
    const json status = driver.run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_EQ(status["recording"], true) << status.dump();
    const fs::path folder = status["session_dir"].get<std::string>();
    driver.run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    const fs::path log = fs::path(home.path()) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    std::string text;
    for (const auto bound = std::chrono::steady_clock::now() + 90s;
         text.find("Exit steps done") == std::string::npos && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(50ms);
        text = read_file(log);
    }
    ASSERT_NE(text.find("Exit steps done"), std::string::npos) << text;
    const json meta = json::parse(read_file(folder / "recording.lorvek.json"));
    EXPECT_TRUE(meta.contains("ended_at_iso")) << meta.dump();
    playing.stop();
}
