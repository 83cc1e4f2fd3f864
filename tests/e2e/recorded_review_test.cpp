// The program's own recordings in review, in the real WebKitGTK window under a private Xvfb and
// PulseAudio: a continuous recording of the screen and a tone, kept with "Upload now"; a clip saved
// from the buffer, kept the same way; and a capture cut off by kill -9 and completed on the next
// start. For each, with a pull added over it, the review's player reads the file's length (ffprobe's,
// within one frame), a seek to half a second before its end shows the frame the file holds there,
// and playing from there reaches the end.
//
// While recording, the page carries a strip of cells that changes every animation frame, so each
// recorded frame differs from the next; the frame the review shows is found among the file's own
// frames (decoded by ffmpeg) by its picture.
#include "commands/capture/mp4_stream.hpp"
#include "support/page_scripts.hpp"
#include "support/processes.hpp"
#include "support/audio_analysis.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lt::page::kClick;
using lt::page::kWaitForExactText;
using lt::page::kWaitGone;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr int kFps = 15;
constexpr double kFrame = 1.0 / kFps;
constexpr int kThumbW = 96, kThumbH = 54;
// Two pictures this close (mean grey difference) show the same frame, scaling and coding aside.
constexpr double kSamePicture = 1.5;

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double probe_seconds(const std::string& file) {
    return std::stod(lt::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted("file:" + file)));
}

// Every video frame of the file, small and grey, with its presentation time.
struct Frames {
    std::vector<double> times;
    std::vector<std::string> pictures;
};
Frames decode_frames(const std::string& file) {
    Frames f;
    std::istringstream times(lt::run_capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                                             quoted("file:" + file)));
    for (std::string line; std::getline(times, line);)
        if (!line.empty()) f.times.push_back(std::stod(line));
    const std::string raw = lt::run_capture("ffmpeg -hide_banner -loglevel error -i " + quoted("file:" + file) +
                                            " -map 0:v:0 -fps_mode passthrough -vf scale=" + std::to_string(kThumbW) + ":" +
                                            std::to_string(kThumbH) + ":flags=area,format=gray -f rawvideo -");
    const std::size_t size = kThumbW * kThumbH;
    for (std::size_t at = 0; at + size <= raw.size(); at += size) f.pictures.push_back(raw.substr(at, size));
    return f;
}

// The picture the window shows inside the player's box (the video's own rectangle in it), as small
// and grey as the decoded frames.
std::optional<std::string> shown_picture(const std::string& png, const fs::path& dir, const json& box) {
    const fs::path shot = dir / "shot.png";
    std::ofstream(shot, std::ios::binary) << png;
    const double dpr = box["dpr"].get<double>(), vw = box["vw"].get<double>(), vh = box["vh"].get<double>();
    const double w = box["w"].get<double>(), h = box["h"].get<double>();
    if (vw <= 0 || vh <= 0) return std::nullopt;
    const double scale = std::min(w / vw, h / vh), cw = vw * scale, ch = vh * scale;
    const double cx = box["x"].get<double>() + (w - cw) / 2, cy = box["y"].get<double>() + (h - ch) / 2;
    const auto px = [&](double v) { return std::to_string(static_cast<long>(std::lround(v * dpr))); };
    const std::string raw = lt::run_capture("ffmpeg -hide_banner -loglevel error -i " + quoted(shot.string()) + " -vf crop=" +
                                            px(cw) + ":" + px(ch) + ":" + px(cx) + ":" + px(cy) + ",scale=" +
                                            std::to_string(kThumbW) + ":" + std::to_string(kThumbH) +
                                            ":flags=area,format=gray -f rawvideo -");
    if (raw.size() != static_cast<std::size_t>(kThumbW * kThumbH)) return std::nullopt;
    return raw;
}

double difference(const std::string& a, const std::string& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
    return sum / static_cast<double>(a.size());
}

// A strip over the top of the page whose 16 cells show a counter that steps every animation frame.
const char* kClockStrip = R"(
    if (!document.getElementById('lv-test-clock')) {
        const strip = document.createElement('div');
        strip.id = 'lv-test-clock';
        strip.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:35vh;display:flex;z-index:2147483647;pointer-events:none';
        const cells = [];
        for (let i = 0; i < 16; i++) {
            const c = document.createElement('div');
            c.style.cssText = 'flex:1;height:100%';
            strip.appendChild(c);
            cells.push(c);
        }
        document.body.appendChild(strip);
        let n = 0;
        const step = () => {
            n++;
            cells.forEach((c, i) => { c.style.background = ((n >> i) & 1) ? '#fff' : '#000'; });
            requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
    }
    return true;)";

void set_defaults(lt::WebDriverSession& driver, bool buffer) {
    lt::page::set_recording_defaults(driver, json{{"bufferMode", buffer}, {"encoder", "cpu"}, {"framerate", kFps},
                                                  {"captureCursor", false}, {"defaultSaveSeconds", 10}});
}

// Opens the picker, takes the screen and system audio for tonight's session, and starts.
void start_from_picker(lt::WebDriverSession& driver) {
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"#lv-picker-title", "What are we recording?"})), true);
    const json chosen = driver.run(R"(
        const tonightOf = (select) => select && [...select.options].find((o) => o.textContent.startsWith('Today Raid Night'));
        for (let i = 0; i < 600; i++) {
            const button = document.querySelector('[data-audio="win-loopback:default"]');
            const select = document.querySelector('[data-testid=picker-session]');
            const tonight = tonightOf(select);
            if (document.querySelector('[data-testid=picker-sources] [aria-checked=true]') && button && tonight) {
                if (button.getAttribute('aria-pressed') !== 'true') button.click();
                if (select.value !== tonight.value) {
                    select.value = tonight.value;
                    select.dispatchEvent(new Event('change', { bubbles: true }));
                }
                if (button.getAttribute('aria-pressed') === 'true' && select.value === tonight.value) return true;
            }
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 400);)");
    ASSERT_EQ(chosen, true) << chosen.dump();
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
}

// The local database's row of the POV kept from `file`.
json video_of(lt::WebDriverSession& driver, const std::string& file) {
    return driver.run(std::string(lt::page::kLocalDatabase) + R"(
        const data = await localDbRead();
        return (data?.videos ?? []).find((v) => v.s3_key === 'local:' + arguments[0]) ?? null;)",
                      json::array({file}));
}

// Adds a pull over the video, starting `offset_ms` before it, `length_ms` long; answers [group, session].
const std::string kAddPull = std::string(lt::page::kLocalDatabase) + R"(
    const [videoId, pullId, offsetMs, lengthMs] = arguments;
    const data = await localDbRead();
    const v = data.videos.find((x) => x.id === videoId);
    const start = Date.parse(v.captured_at) - offsetMs;
    const at = (ms) => new Date(ms).toISOString();
    // The recording starts after the pull does, so it is placed on the pull by hand, as linking under
    // a pull places it; its offset is still the gap between the two starts.
    v.fight_id = pullId;
    v.fight_assigned_by = 'manual';
    data.pulls.push({ id: pullId, session_id: v.session_id, title: 'Pull over ' + videoId, sort_order: data.pulls.length,
                      pull_index: data.pulls.length + 1, duration_ms: lengthMs, started_at: at(start), ended_at: at(start + lengthMs),
                      source: 'manual', encounter_key: null, created_at: at(start) });
    await localDbWrite(data);
    const s = data.sessions.find((x) => x.id === v.session_id);
    return [s.group_id, s.id];)";

// The presenting player once it shows a settled frame: its box, the video's size and times.
// With arguments[0], it waits until the player reads that length (a file finished on the way is
// loaded again).
const char* kPlayer = R"(
    const [length] = arguments;
    for (let i = 0; i < 600; i++) {
        const stage = document.querySelector('[data-testid=review-stage]');
        const v = stage && stage.querySelector('video[data-role=presenting]');
        if (v && !v.seeking && v.readyState >= 2 && v.dataset.visible === 'true' && Number.isFinite(v.duration) &&
            (length === undefined || Math.abs(v.duration - length) < 0.1)) {
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const b = v.getBoundingClientRect();
            return { x: b.x, y: b.y, w: b.width, h: b.height, dpr: devicePixelRatio, vw: v.videoWidth, vh: v.videoHeight,
                     duration: v.duration, time: v.currentTime, playhead: Number(stage.dataset.playhead),
                     beyond: !!document.querySelector('[data-testid=stage-beyond-end]') };
        }
        await new Promise((r) => setTimeout(r, 50));
    }
    const v = document.querySelector('[data-testid=review-stage] video[data-role=presenting]');
    return v ? { notSettled: true, seeking: v.seeking, readyState: v.readyState, duration: String(v.duration), time: v.currentTime, network: v.networkState,
                 error: v.error?.message ?? null, visible: v.dataset.visible, src: v.getAttribute('src'),
                 stage: document.querySelector('[data-testid=review-stage]')?.innerText.slice(0, 300) } : document.body.innerText.slice(0, 500);)";

// Once the page has taken in the stop (its recording bar is gone), puts off the "Recording saved" card
// when the stop brought one, so nothing lies over the stage. Answers true, or what still shows.
const char* kDismissSavedCard = R"(
    for (let i = 0; i < 600 && document.querySelector('[data-testid=recording-hud]'); i++) await new Promise((r) => setTimeout(r, 50));
    if (document.querySelector('[data-testid=recording-hud]')) return 'the recording bar still shows';
    await new Promise((r) => requestAnimationFrame(() => r()));
    document.querySelectorAll('[data-testid=after-recording-prompt] button').forEach((b) => { if (b.textContent.trim() === 'Later') b.click(); });
    return true;)";

// Keeps a file as a POV of tonight's session the way a linked file is kept: its length and start from
// what the back end knows of it (`meta`, from get_file_metadata).
json link_pov(lt::WebDriverSession& driver, const std::string& id, const std::string& player, const std::string& path, const json& meta) {
    return driver.run(std::string(lt::page::kLocalDatabase) + R"(
        const [id, player, path, meta] = arguments;
        const data = await localDbRead();
        const session = data.sessions.find((s) => s.title === 'Today Raid Night');
        data.videos.push({ id, session_id: session.id, uploader_id: 'local-user', player_name: player,
                           s3_key: 'local:' + path, file_size_bytes: 1, duration_ms: Math.round(meta.duration_secs * 1000),
                           state: 'ready', sync_offset_ms: 0, fight_id: null, captured_at: meta.started_at_iso,
                           take_of: null, take_index: 0, origin: 'file', created_at: meta.started_at_iso });
        await localDbWrite(data);
        return true;)",
                      json::array({id, player, path, meta}));
}

// Opens the review of a pull laid over the POV kept from `file`, and checks that its player reads
// the whole file, shows the frame half a second before the end and plays to the end.
void review_plays_whole(lt::WebDriverSession& driver, const std::string& home, const std::string& file, const std::string& name) {
    SCOPED_TRACE(name);
    const json video = video_of(driver, file);
    ASSERT_TRUE(video.is_object()) << "no POV was kept from " << file;
    const double length = probe_seconds(file);
    ASSERT_GE(length, 3 * 2.0 - kFrame) << "fewer than three fragments in " << file;
    // The take's own length, as it was kept; never longer than the file by more than a frame.
    const double known = video.value("duration_ms", json()).is_number() ? video["duration_ms"].get<double>() / 1000.0 : length;
    EXPECT_LE(known, length + kFrame) << video.dump();
    // The pull starts so that half a second before the file's end lands on a whole second of its
    // timeline, where the scrubber seeks.
    const double target_media = length - 0.5;
    const double offset = 1.0 + (std::ceil(target_media) - target_media);
    const double span = std::ceil(offset + length + 1.0);
    const std::string pull = "pull-" + name;
    const json ids = driver.run(kAddPull, json::array({video["id"], pull, std::lround(offset * 1000), std::lround(span * 1000)}));
    ASSERT_TRUE(ids.is_array()) << ids.dump();
    const std::string origin = driver.run("return location.origin;").get<std::string>();
    driver.command("POST", "/url",
                   {{"url", origin + "/static/" + ids[0].get<std::string>() + "/session/" + ids[1].get<std::string>() + "?pull=" + pull}});

    // The pull opens before the recording starts; two seconds in, the player reads the file's length.
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 600; i++) {
            if (document.querySelector('[data-testid=scrubber-track]') && document.querySelector('[data-testid=review-stage] video')) return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 300);)"), true);
    ASSERT_NEAR(driver.run(lt::page::kScrubberSeek, json::array({2.0 / span})).get<double>(), 2.0, 1e-9);
    const json first = driver.run(kPlayer, json::array({length}));
    ASSERT_TRUE(first.is_object() && !first.contains("notSettled")) << first.dump();
    EXPECT_NEAR(first["duration"].get<double>(), length, kFrame) << first.dump();

    // Half a second before the end: the frame the file holds there.
    const double target = offset + target_media;
    ASSERT_NEAR(driver.run(lt::page::kScrubberSeek, json::array({target / span})).get<double>(), std::round(target), 1e-9);
    const Frames frames = decode_frames(file);
    ASSERT_EQ(frames.times.size(), frames.pictures.size());
    ASSERT_FALSE(frames.pictures.empty());
    std::optional<double> shown_at;
    bool starts_alike = false;
    json box;
    for (int attempt = 0; attempt < 10 && !shown_at; ++attempt) {
        box = driver.run(kPlayer);
        ASSERT_TRUE(box.is_object() && !box.contains("notSettled")) << box.dump();
        auto picture = shown_picture(driver.screenshot_png(), home, box);
        if (!picture) continue;
        std::vector<double> d(frames.pictures.size());
        double best = std::numeric_limits<double>::max();
        for (std::size_t i = 0; i < d.size(); ++i) best = std::min(best, d[i] = difference(*picture, frames.pictures[i]));
        // Frames the capture repeated (a loaded machine paints the page less often) look alike: of
        // those that match, the one nearest the target. The first second must not match, or the
        // picture would not tell the end from the start.
        shown_at.reset();
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (d[i] > best + kSamePicture) continue;
            if (!shown_at || std::abs(frames.times[i] - target_media) < std::abs(*shown_at - target_media)) shown_at = frames.times[i];
            if (frames.times[i] < 1.0) starts_alike = true;
        }
    }
    EXPECT_FALSE(starts_alike) << "the window shows a picture the file also holds in its first second";
    ASSERT_TRUE(shown_at.has_value()) << box.dump();
    EXPECT_FALSE(box["beyond"].get<bool>()) << box.dump();
    EXPECT_NEAR(box["time"].get<double>(), target_media, 0.05) << box.dump();
    // What a player must show there is the file's last picture at or before the target: on a loaded
    // machine the capture may have held one picture longer than a frame, never fewer.
    double due = frames.times.front();
    for (double t : frames.times)
        if (t <= target_media + 1e-3) due = std::max(due, t);
    EXPECT_GE(*shown_at, due - kFrame / 2) << "the window shows the frame of " << *shown_at << " s, the file's at "
                                           << target_media << " s is of " << due << " s";
    EXPECT_LE(*shown_at, target_media + 1.5 * kFrame) << "the window shows the frame of " << *shown_at << " s";
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::ofstream(std::string(LORVEK_ARTIFACTS_DIR) + "/review-own-" + name + ".png", std::ios::binary) << driver.screenshot_png();

    // Playing from there reaches the end of the file. The press is the driver's own click, a user's
    // gesture to the page, since the player has sound.
    const json play = driver.command("POST", "/element",
                                     {{"using", "xpath"}, {"value", "//*[@data-testid='review-stage']//button[normalize-space()='Play']"}});
    ASSERT_TRUE(play.is_object() && !play.empty()) << play.dump();
    const std::string element = play.begin().value().get<std::string>();
    driver.command("POST", "/element/" + element + "/click");
    const json ended = driver.run(R"(
        for (let i = 0; i < 600; i++) {
            const v = document.querySelector('[data-testid=review-stage] video[data-role=presenting]');
            // The end of the file, or of the take where its known length (the picture's, which the
            // sound may outlast by a frame or two) stops the stage a frame before.
            const end = Math.min(v ? v.duration : Infinity, arguments[1]);
            if (v && (v.ended || (v.paused && v.currentTime >= end - 1.5 * arguments[0]))) return { time: v.currentTime, duration: v.duration };
            await new Promise((r) => setTimeout(r, 50));
        }
        const v = document.querySelector('[data-testid=review-stage] video[data-role=presenting]');
        return v ? { stuck: v.currentTime, duration: v.duration, paused: v.paused,
                     error: document.querySelector('[data-testid=stage-error]')?.textContent ?? null } : null;)",
                                  json::array({kFrame, known}));
    ASSERT_TRUE(ended.is_object() && ended.contains("time")) << ended.dump();
    // To the end of the file, or of the take's picture where the page stops it (the sound may
    // outlast the picture by what the stop took).
    EXPECT_GE(ended["time"].get<double>(), std::min(length, known) - 1.5 * kFrame) << ended.dump();
    EXPECT_LE(ended["time"].get<double>(), length + kFrame) << ended.dump();
}

const fs::path kLogName = "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";

}  // namespace

TEST(RecordedReview, ContinuousRecordingAndBufferClipPlayWholeInReview) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const std::string tone = home.path() + "/tone.wav";
    lt::write_tone_wav(tone, 440, 120);
    lt::BackgroundProcess playing({"paplay", tone});
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    ASSERT_TRUE(lt::wait_for([&] { return !pulse.pactl("list short sink-inputs").empty(); }, 30s)) << "paplay never played";

    // A continuous recording of at least three fragments, kept with "Upload now".
    set_defaults(driver, false);
    start_from_picker(driver);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=hud-label]", "Recording"})), true);
    ASSERT_EQ(driver.run(kClockStrip), true);
    const json running = lt::page::invoke(driver, "get_recording_status");
    ASSERT_TRUE(running["file_path"].is_string()) << running.dump();
    const std::string capture = running["file_path"].get<std::string>();
    ASSERT_TRUE(lt::wait_for_media(capture, 6.0, 90s));
    ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=prompt-file]", "capture.mp4"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Upload now", "[data-testid=after-recording-prompt]"})), true);
    ASSERT_EQ(driver.run(kWaitGone, json::array({"[data-testid=after-recording-prompt]"})), true);
    ASSERT_TRUE(lt::wait_for([&] { return video_of(driver, capture).is_object(); }, 30s));
    // The capture is what the recorder made: H.264, and AAC carrying the tone.
    EXPECT_EQ(lt::run_capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " + quoted("file:" + capture)), "h264\n");
    auto sound = lt::decode_mono_48k({"-i", "file:" + capture});
    ASSERT_GT(sound.size(), 48000u * 3);
    EXPECT_NEAR(lt::dominant_frequency(sound), 440, 3);
    // Once stopped, the capture is finished into a plain MP4 (in the background; waited for, bounded).
    EXPECT_TRUE(lt::wait_for(
        [&] {
            const auto boxes = lorvek::commands::capture::list_top_level_boxes(capture);
            return boxes && !boxes->empty() && std::find(boxes->begin(), boxes->end(), "moof") == boxes->end();
        },
        60s));
    review_plays_whole(driver, home.path(), capture, "continuous");

    // A clip saved from the buffer, kept with "Upload now".
    driver.command("POST", "/url", {{"url", driver.run("return location.origin;").get<std::string>() + "/"}});
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    set_defaults(driver, true);
    start_from_picker(driver);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=hud-label]", "Buffering"})), true);
    ASSERT_EQ(driver.run(kClockStrip), true);
    const json buffering = lt::page::invoke(driver, "get_recording_status");
    ASSERT_TRUE(buffering["session_dir"].is_string()) << buffering.dump();
    ASSERT_TRUE(lt::wait_for_media(buffering["session_dir"].get<std::string>() + "/capture.mp4", 6.0, 90s));
    ASSERT_EQ(driver.run(kClick, json::array({"Save last 10s", "[data-testid=recording-hud]"})), true);
    const json clip_name = driver.run(R"(
        for (let i = 0; i < 600; i++) {
            const f = document.querySelector('[data-testid=prompt-file]');
            if (f) return f.textContent.trim();
            await new Promise((r) => setTimeout(r, 50));
        }
        return null;)");
    ASSERT_TRUE(clip_name.is_string()) << clip_name.dump();
    ASSERT_EQ(driver.run(kClick, json::array({"Upload now", "[data-testid=after-recording-prompt]"})), true);
    ASSERT_EQ(driver.run(kWaitGone, json::array({"[data-testid=after-recording-prompt]"})), true);
    fs::path clip;
    for (auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.path().filename() == clip_name.get<std::string>()) clip = e.path();
    ASSERT_FALSE(clip.empty()) << clip_name.dump();
    // The buffer stops before the review, so no prompt lies over the stage.
    ASSERT_EQ(lt::page::invoke(driver, "stop_recording")["recording"], false);
    ASSERT_EQ(driver.run(kDismissSavedCard), true);
    ASSERT_TRUE(lt::wait_for([&] { return video_of(driver, clip.string()).is_object(); }, 30s));
    review_plays_whole(driver, home.path(), clip.string(), "clip");
    playing.stop();
}

TEST(RecordedReview, CaptureCutOffByAKillPlaysWholeOnceCompletedByTheNextStart) {
    lt::XvfbSession xvfb(1280, 800);
    lt::TempDir home;
    lt::use_private_home(home.path());
    const std::string root = home.path() + "/Videos/lorvek";
    std::string capture;
    {
        lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
        ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
        ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
        ASSERT_EQ(driver.run(kClockStrip), true);
        const json started = lt::page::invoke(
            driver, "start_recording",
            json{{"config", json{{"output_dir", root}, {"encoder", "cpu"}, {"framerate", kFps}, {"capture_cursor", false}}}});
        ASSERT_EQ(started["recording"], true) << started.dump();
        capture = started["file_path"].get<std::string>();
        ASSERT_TRUE(lt::wait_for_media(capture, 6.0, 90s));
        // The program dies mid-recording.
        const pid_t program = lt::program_pid(kProgram, home.path());
        ASSERT_GT(program, 0);
        const std::vector<pid_t> programs{program};
        ASSERT_EQ(::kill(programs[0], SIGKILL), 0);
        ASSERT_TRUE(lt::wait_until_gone(programs[0]));
    }
    const double cut_off = probe_seconds(capture);
    // A recording made before captures were finished: fragmented, its header saying nothing of its
    // length, its sidecar complete. The copy of the cut-off capture is one, as that program left it.
    const fs::path old_folder = fs::path(root) / "recording_20260101_200000";
    fs::create_directories(old_folder);
    const std::string old_capture = (old_folder / "capture.mp4").string();
    fs::copy_file(capture, old_capture);
    const double old_length = *lorvek::commands::capture::fragmented_mp4_seconds(old_capture);
    std::ofstream(old_folder / "recording.lorvek.json")
        << json{{"started_at_iso", "2026-01-01T20:00:00+00:00"}, {"ended_at_iso", "2026-01-01T20:00:10+00:00"},
                {"duration_secs", old_length}, {"backend", "wgc:windows"}, {"segment_count", 1}, {"clips_saved", 0}}
               .dump(2);

    // The next start completes the cut-off recording, its header included.
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver2.log");
    ASSERT_EQ(driver.run(lt::page::kWaitForBridge), "object");
    // Local mode may be remembered; the first screen is either tonight's session or the choice.
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 600; i++) {
            const title = document.querySelector('[data-testid=session-title]');
            if (title && title.textContent.trim() === 'Today Raid Night') return true;
            const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Continue locally');
            if (b) b.click();
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 300);)"), true);
    const json again = lt::page::invoke(
        driver, "start_recording",
        json{{"config", json{{"output_dir", root}, {"encoder", "cpu"}, {"framerate", kFps}, {"capture_cursor", false}}}});
    ASSERT_EQ(again["recording"], true) << again.dump();
    ASSERT_EQ(lt::page::invoke(driver, "stop_recording")["recording"], false);
    ASSERT_EQ(driver.run(kDismissSavedCard), true);
    const std::string log = lt::read_file_or_empty((fs::path(home.path()) / kLogName).string());
    EXPECT_NE(log.find("Completed the cut-off recording in"), std::string::npos) << log;
    EXPECT_NEAR(probe_seconds(capture), cut_off, kFrame);

    // Kept as a POV the way a linked file is: its length and start from what the back end knows of it.
    const json meta = lt::page::invoke(driver, "get_file_metadata", json{{"filePath", capture}});
    ASSERT_TRUE(meta["duration_secs"].is_number()) << meta.dump();
    const json linked = link_pov(driver, "pov-recovered", "Recovered", capture, meta);
    ASSERT_EQ(linked, true) << linked.dump();
    review_plays_whole(driver, home.path(), capture, "recovered");

    // The older recording, linked the same way: its player reads it short, the page has it finished
    // once and loads it again, and it then plays whole.
    ASSERT_TRUE(lorvek::commands::capture::list_top_level_boxes(old_capture).has_value());
    const json old_meta = lt::page::invoke(driver, "get_file_metadata", json{{"filePath", old_capture}});
    ASSERT_TRUE(old_meta["duration_secs"].is_number()) << old_meta.dump();
    ASSERT_EQ(link_pov(driver, "pov-older", "Older", old_capture, old_meta), true);
    review_plays_whole(driver, home.path(), old_capture, "older");
    const auto boxes = lorvek::commands::capture::list_top_level_boxes(old_capture);
    ASSERT_TRUE(boxes.has_value());
    EXPECT_EQ(std::find(boxes->begin(), boxes->end(), "moof"), boxes->end()) << "the older capture was not finished";
}
