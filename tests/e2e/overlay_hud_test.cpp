// The HUD over the game in the real program under a private Xvfb with a compositing manager: while
// recording, the overlay's pixels appear in the chosen corner of the screen (read back from the root
// window) and in the recorded frames, they change with the state, and switching the overlay off clears them at once.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace lt = lorvek::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr int kW = 1280, kH = 800;
// The HUD sits in the bottom-right corner, 24 px in, where the page draws no accent colour; this box
// holds its pill and toasts at scale 1.
constexpr int kBoxW = 420, kBoxH = 220, kBoxX = kW - kBoxW, kBoxY = kH - kBoxH;

const char* kClick = R"(
    const [text, scope] = arguments;
    for (let i = 0; i < 240; i++) {
        const root = scope ? document.querySelector(scope) : document;
        const b = root && [...root.querySelectorAll('button')].find((e) => (e.textContent.trim() === text || e.getAttribute('aria-label') === text) && !e.disabled);
        if (b) { b.click(); return true; }
        await new Promise((r) => setTimeout(r, 100));
    }
    return false;)";

const char* kWaitForText = R"(
    const [selector, text] = arguments;
    for (let i = 0; i < 240; i++) {
        if ([...document.querySelectorAll(selector)].some((e) => e.textContent.trim().includes(text))) return true;
        await new Promise((r) => setTimeout(r, 100));
    }
    return false;)";

json invoke(lt::WebDriverSession& driver, const std::string& command, const json& args = json::object()) {
    return driver.run("return await window.__lorvek.invoke(arguments[0], arguments[1]);", json::array({command, args}));
}

json overlay_settings(bool enabled) {
    return {{"enabled", enabled}, {"mode", "hud"}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1},
            {"show_state", true}, {"show_presence", true}, {"show_night_title", false}};
}

// The screen's pixels in the HUD's corner, as 0xRRGGBB.
std::vector<std::uint32_t> corner(Display* dpy) {
    std::vector<std::uint32_t> out;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), kBoxX, kBoxY, kBoxW, kBoxH, AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<std::size_t>(kBoxW) * kBoxH);
    for (int y = 0; y < kBoxH; ++y)
        for (int x = 0; x < kBoxW; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xffffffu);
    XDestroyImage(img);
    return out;
}

// Pixels close to the buffer mode's accent (#c8ff00), which the HUD's dot and state are drawn in.
int accent_pixels(const std::vector<std::uint32_t>& px) {
    int n = 0;
    for (auto p : px) {
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (std::abs(r - 0xc8) < 24 && g > 0xe0 && b < 40) ++n;
    }
    return n;
}

int differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

// Waits (bounded: 60 s) for the corner to satisfy the check; gives the last pixels.
template <class Check>
std::vector<std::uint32_t> wait_corner(Display* dpy, Check check) {
    std::vector<std::uint32_t> px;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        px = corner(dpy);
        if (check(px)) return px;
        std::this_thread::sleep_for(100ms);
    }
    return px;
}

}  // namespace

TEST(OverlayHud, DrawsInTheChosenCornerWhileRecordingChangesWithStateAndClearsWhenSwitchedOff) {
    lt::XvfbSession xvfb(kW, kH);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const pid_t compositor = lt::spawn_logged({"xcompmgr"}, home.path() + "/xcompmgr.log");
    struct StopCompositor {
        pid_t pid;
        ~StopCompositor() { lt::stop_process(pid); }
    } stop_compositor{compositor};

    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    struct CloseDisplay {
        Display* d;
        ~CloseDisplay() { XCloseDisplay(d); }
    } close_display{dpy};

    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    driver.run("localStorage.setItem('lorvek:recording-defaults', JSON.stringify(arguments[0])); return null;",
               json::array({json{{"bufferMode", true}, {"encoder", "cpu"}, {"framerate", 15}, {"captureCursor", false}, {"defaultSaveSeconds", 5}}}));
    invoke(driver, "set_overlay_settings", {{"overlay", overlay_settings(true)}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array()}});
    driver.run("location.reload(); return null;");
    ASSERT_EQ(driver.run(kWaitForText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    const json status = invoke(driver, "get_overlay_status");
    ASSERT_TRUE(status["available"].get<bool>()) << status.dump();

    // Before recording the corner shows only the page.
    const auto before = corner(dpy);
    ASSERT_FALSE(before.empty());
    EXPECT_LT(accent_pixels(before), 20);

    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kWaitForText, json::array({"#lv-picker-title", "What are we recording?"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_EQ(driver.run(kWaitForText, json::array({"[data-testid=hud-label]", "Buffering"})), true);

    // The HUD's pill: the buffer dot and "BUF" in the accent colour, in the bottom-right corner.
    const auto hud = wait_corner(dpy, [](const auto& px) { return accent_pixels(px) >= 20; });
    ASSERT_GE(accent_pixels(hud), 20) << "no HUD in the corner; overlay status " << invoke(driver, "get_overlay_status").dump();
    EXPECT_TRUE(invoke(driver, "get_overlay_status")["running"].get<bool>());

    // A change of state (a saved clip's toast, the clock running on) changes the pixels.
    const auto changed = wait_corner(dpy, [&](const auto& px) { return differing(px, hud) > 50 && accent_pixels(px) >= 20; });
    EXPECT_GT(differing(changed, hud), 50);

    // A whole-screen capture in HUD mode has the HUD in its frames (X11 cannot keep it out).
    const std::string capture = invoke(driver, "get_recording_status")["file_path"].get<std::string>();
    const std::string raw = home.path() + "/last-frame.rgb";
    std::vector<std::uint32_t> recorded;
    for (int i = 0; i < 100 && accent_pixels(recorded) < 20; ++i) {
        std::this_thread::sleep_for(300ms);
        try {
            lt::run_capture("ffmpeg -v error -y -sseof -1 -i 'file:" + capture + "' -frames:v 1 -vf crop=" + std::to_string(kBoxW) + ":" +
                            std::to_string(kBoxH) + ":" + std::to_string(kBoxX) + ":" + std::to_string(kBoxY) + " -f rawvideo -pix_fmt rgb24 'file:" + raw + "' 2>&1");
        } catch (const std::exception&) {
            continue;  // not enough media yet
        }
        const std::string bytes = lt::read_file_or_empty(raw);
        recorded.clear();
        for (std::size_t p = 0; p + 2 < bytes.size(); p += 3)
            recorded.push_back((std::uint32_t(std::uint8_t(bytes[p])) << 16) | (std::uint32_t(std::uint8_t(bytes[p + 1])) << 8) | std::uint8_t(bytes[p + 2]));
    }
    EXPECT_GE(accent_pixels(recorded), 20) << "the recording's frames lack the HUD";

    // Switched off: the HUD leaves the screen at once, while the recording goes on.
    invoke(driver, "set_overlay_settings", {{"overlay", overlay_settings(false)}});
    driver.run("location.reload(); return null;");
    const auto cleared = wait_corner(dpy, [](const auto& px) { return accent_pixels(px) < 20; });
    EXPECT_LT(accent_pixels(cleared), 20);
    EXPECT_TRUE(invoke(driver, "get_recording_status")["recording"].get<bool>());
    invoke(driver, "stop_recording");
}
