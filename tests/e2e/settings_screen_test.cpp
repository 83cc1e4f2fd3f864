// The settings screen in the real window: the Video pane's frame rate and size reach the next
// recording, and fields the pane does not know survive its save; the overlay preview draws while the
// overlay is off; the game path and combat log source reach settings.json and the watcher.
#include "support/composited_display.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <thread>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::wait_for_media;
using namespace std::chrono_literals;

namespace {

// Runs the real program on its own X display with a fresh home directory for each test, changes
// settings through the page, then checks what came of them beyond the controls that were clicked:
// in the page's localStorage, in settings.json, in the recorded video or in pixels read from the X
// server. Each test sets up the display and home before the driver, because the program is started
// into them, and passes "Continue locally" before touching settings. Steps wait on visible text or
// back-end status, so the order of the calls matters. The sessions are locals, so the driver goes
// away before the home and display it uses.
constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Clicks the first button whose text or accessible name is the given text, once it is enabled.
using lorvek::testing::page::kClick;
using lorvek::testing::page::set_recording_defaults;

using lorvek::testing::page::kWaitForTextWithin;

// Returns ffprobe's raw output for one field of the first video stream, trailing newline included,
// so callers compare with text such as "720\n". The single quotes let the path hold spaces but not
// a single quote, and the "file:" prefix stops a colon in the name being read as a protocol.
std::string probe(const std::string& file, const std::string& entry) {
    return lt::run_capture("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry + " -of csv=p=0 'file:" + file + "'");
}

// The screen's pixels in the bottom-right box where the HUD sits by default, as 0xRRGGBB.
constexpr int kW = 1280, kH = 800, kBoxW = 420, kBoxH = 220;
// Reads the root window, so the result is what the screen shows whichever window drew it. The box
// starts at (860, 580) and must lie inside the display, which is why the caller sizes its Xvfb
// from kW and kH. A failed capture gives an empty vector.
std::vector<std::uint32_t> corner(Display* dpy) {
    std::vector<std::uint32_t> out;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), kW - kBoxW, kH - kBoxH, kBoxW, kBoxH, AllPlanes, ZPixmap);
    if (!img) return out;
    // Row by row, pixel (x, y) lands at index y * 420 + x, so two captures can be compared index
    // by index.
    for (int y = 0; y < kBoxH; ++y)
        for (int x = 0; x < kBoxW; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xffffffu);
    XDestroyImage(img);
    return out;
}

// Counts positions that differ over the shorter of the two lengths. An empty capture therefore
// counts as zero differences, not as a change.
int differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace

TEST(SettingsScreen, VideoPaneSavesFrameRateAndSizeForTheNextRecording) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    // The seed uses 60 so that a stored 30 can only come from the pane, and adds a key the pane
    // has no control for to see whether saving keeps it.
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"framerate", 60},
                                        {"captureCursor", false}, {"fromOlderVersion", "kept"}});

    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "All changes saved"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"30 FPS", "[data-pane=video]"})), true);
    // Setting a select's value from script fires no event, so the change event is sent by hand,
    // bubbling to reach listeners higher in the tree.
    driver.run(R"(
        const s = document.querySelector('select[aria-label=Resolution]');
        s.value = 'r720';
        s.dispatchEvent(new Event('change', { bubbles: true }));
        return null;)");
    // The bar already read "All changes saved" before the edits. Seeing "Unsaved changes" first is
    // what lets the later wait for the same text stand for this save.
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "Unsaved changes"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Save changes", "[data-testid=save-bar]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "All changes saved"})), true);
    const json stored = driver.run("return JSON.parse(localStorage.getItem('lorvek:recording-defaults'));");
    EXPECT_EQ(stored["framerate"], 30) << stored.dump();
    EXPECT_EQ(stored["resolution"], "r720") << stored.dump();
    EXPECT_EQ(stored["fromOlderVersion"], "kept") << stored.dump();

    // The next recording, started from the picker, is built from what was saved.
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Recording"})), true);
    // The session folder is chosen at run time, so the back end is asked where the file is.
    const json status = driver.run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_TRUE(status["session_dir"].is_string()) << status.dump();
    const std::string file = status["session_dir"].get<std::string>() + "/capture.mp4";
    ASSERT_TRUE(wait_for_media(file, 2.0));
    ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);
    // ffprobe runs only after the prompt names the file, not while the recording is still going.
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=prompt-file]", "capture.mp4"})), true);

    // ffprobe prints the rate as a fraction, so 30 frames per second reads "30/1".
    EXPECT_EQ(probe(file, "r_frame_rate"), "30/1\n");
    EXPECT_EQ(probe(file, "height"), "720\n");
}

TEST(SettingsScreen, OverlayPreviewDrawsWhileTheOverlayIsSwitchedOff) {
    lt::XvfbSession xvfb(kW, kH);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const lt::CompositedDisplay desktop(xvfb.display());
    Display* dpy = desktop.connection();

    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    // Tab buttons read their glyph and label ("OOverlay").
    ASSERT_EQ(driver.run(kClick, json::array({"OOverlay", "nav[aria-label='Settings sections']"})), true);
    // Switch the overlay off through the pane, then wait until the back end has stored it.
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=overlay]", "Show the overlay"})), true);
    // Clicks only when the switch reads on, since a blind click would turn an overlay that is
    // already off back on. It tries for about 15 s (300 rounds of 50 ms); the back-end poll below
    // decides whether the switch took effect.
    driver.run(R"(
        for (let i = 0; i < 300; i++) {
            const s = document.querySelector('[data-pane=overlay] button[role=switch][aria-label="Show the overlay"]');
            if (s && s.getAttribute('aria-checked') === 'true') { s.click(); return true; }
            if (s && s.getAttribute('aria-checked') === 'false') return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        return false;)");
    const json off = driver.run(R"(
        for (let i = 0; i < 300; i++) {
            const st = await window.__lorvek.invoke('get_overlay_status');
            if (st.settings && st.settings.enabled === false) return st;
            await new Promise((r) => setTimeout(r, 50));
        }
        return null;)");
    ASSERT_TRUE(off.is_object()) << off.dump();
    // Fails here with the status printed if the overlay is unavailable, instead of after a minute
    // of comparing pixels.
    ASSERT_TRUE(off["available"].get<bool>()) << off.dump();

    // The baseline is taken once the overlay is off and before the preview is asked for, so the
    // preview is the expected source of any later difference. It must not be empty, or differing()
    // would return 0 for every capture.
    const auto before = corner(dpy);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(driver.run(kClick, json::array({"Show preview", "[data-pane=overlay]"})), true);
    std::vector<std::uint32_t> px;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        px = corner(dpy);
        // More than 500 of the box's 92,400 pixels, about half a percent, must change, so a few
        // stray pixels do not count as a preview.
        if (differing(px, before) > 500) break;
        std::this_thread::sleep_for(100ms);
    }
    // After a timeout px still holds the last capture, so this repeats the loop's test on it. The
    // status call runs only when the expectation fails.
    EXPECT_GT(differing(px, before), 500) << "no preview in the corner; " << driver.run("return await window.__lorvek.invoke('get_overlay_status');").dump();
}

TEST(SettingsScreen, RecordingPaneStoresTheGamePathAndTheCombatLogSource) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const std::string logs = home.path() + "/act-logs";
    fs::create_directories(logs);
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    ASSERT_EQ(driver.run(kClick, json::array({"RRecording", "nav[aria-label='Settings sections']"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=recording]", "Combat log source"})), true);

    // Types into a field as a user would, so the pane's own state follows.
    const char* kType = R"(
        const [label, text] = arguments;
        const f = document.querySelector(`[data-pane=recording] input[aria-label="${label}"]`);
        f.value = text;
        f.dispatchEvent(new Event('input', { bubbles: true }));
        return true;)";
    // kType does not wait for its field: a missing input makes the script throw, so the pane must
    // already be showing.
    ASSERT_EQ(driver.run(kType, json::array({"Path to the game executable", "/usr/bin/true"})), true);
    // The pane has a "Save" button in more than one section, so the selector names the section
    // whose value is being stored.
    ASSERT_EQ(driver.run(kClick, json::array({"Save", "[data-pane=recording] section[aria-label='Game executable']"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Log file only", "[data-pane=recording]"})), true);
    ASSERT_EQ(driver.run(kType, json::array({"Log file directory", logs})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Save", "[data-pane=recording] section[aria-label='Combat log source']"})), true);

    // Waits until the back end reports both the source and the directory, since one may arrive
    // before the other. On timeout it returns the latest status, so the checks below fail with the
    // actual values printed.
    const json act = driver.run(R"(
        for (let i = 0; i < 300; i++) {
            const s = await window.__lorvek.invoke('get_act_status');
            if (s.source_pref === 'file' && s.dir === arguments[0]) return s;
            await new Promise((r) => setTimeout(r, 50));
        }
        return await window.__lorvek.invoke('get_act_status');)",
                                json::array({logs}));
    EXPECT_EQ(act["source_pref"], "file") << act.dump();
    EXPECT_EQ(act["dir"], logs) << act.dump();

    fs::path stored;
    // Searches the whole home, so the test does not depend on where the program keeps the file.
    // The path stays empty if none is found.
    for (auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.path().filename() == "settings.json") stored = e.path();
    ASSERT_FALSE(stored.empty());
    // Parsing throws on empty or broken text, which also fails the test.
    const json settings = json::parse(lt::read_file_or_empty(stored.string()));
    EXPECT_EQ(settings["game_process_path"], "/usr/bin/true") << settings.dump();
    EXPECT_EQ(settings["act_log_dir"], logs) << settings.dump();
    EXPECT_EQ(settings["event_source"], "file") << settings.dump();
}
