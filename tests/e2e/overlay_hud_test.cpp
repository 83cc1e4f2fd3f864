// The HUD over the game in the real program under a private Xvfb with a compositing manager: while
// recording, the overlay's pixels appear in the chosen corner of the screen (read back from the root
// window) and in the recorded frames, they change with the state, and switching the overlay off clears them at once.
// Marker presses typed through XTest merge into one counted toast, an idle overlay program ends, and a
// window capture keeps the HUD out of its frames on both capture paths, as the settings readout says.
#include "support/composited_display.hpp"
#include "support/env.hpp"
#include "support/page_scripts.hpp"
#include "support/stand_in_log.hpp"
#include "support/stand_in_service.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "support/xtest_keyboard.hpp"

#include "render/renderer.hpp"
#include "src/frame.hpp"
#include "src/layout.hpp"
#include "x11/x11_overlay.hpp"

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

using lorvek::testing::page::invoke;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForBridge;
using lorvek::testing::page::kWaitForTextWithin;
using lorvek::testing::page::reload;
using lorvek::testing::page::set_recording_defaults;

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

// The HUD's corner of the recording's last frame, as 0xRRGGBB, polled (bounded: 100 looks) until it
// satisfies the check; gives the last pixels, none while the file holds too little media to decode.
template <class Check>
std::vector<std::uint32_t> wait_recorded_corner(const std::string& capture, const std::string& raw, Check check) {
    std::vector<std::uint32_t> px;
    for (int i = 0; i < 100 && !check(px); ++i) {
        std::this_thread::sleep_for(300ms);
        try {
            lt::run_capture("ffmpeg -v error -y -sseof -1 -i 'file:" + capture + "' -frames:v 1 -vf crop=" + std::to_string(kBoxW) + ":" +
                            std::to_string(kBoxH) + ":" + std::to_string(kBoxX) + ":" + std::to_string(kBoxY) + " -f rawvideo -pix_fmt rgb24 'file:" + raw + "' 2>&1");
        } catch (const std::exception&) {
            continue;  // not enough media yet
        }
        const std::string bytes = lt::read_file_or_empty(raw);
        px.clear();
        for (std::size_t p = 0; p + 2 < bytes.size(); p += 3)
            px.push_back((std::uint32_t(std::uint8_t(bytes[p])) << 16) | (std::uint32_t(std::uint8_t(bytes[p + 1])) << 8) | std::uint8_t(bytes[p + 2]));
    }
    return px;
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

namespace fs = std::filesystem;
using lorvek::testing::wait_for;

constexpr const char* kOverlayProgram = LORVEK_BIN_DIR "/lorvek-overlay";
constexpr const char* kOverlayFonts = LORVEK_BIN_DIR "/overlay-fonts";
constexpr const char* kMarkerService = LORVEK_SOURCE_DIR "/tests/e2e/support/marker_service.mjs";
constexpr const char* kStandInFfmpeg = LORVEK_SOURCE_DIR "/apps/desktop/tests/fixtures/standin-ffmpeg.sh";
// The web build's service address when no other is configured.
constexpr int kServicePort = 3000;

// An overlay window that is unmapped or replaced between two calls raises an X error; those are
// expected here and must not end the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The overlay program's window: a child of the root with its title.
Window find_overlay(Display* dpy) {
    Window root_ret, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(dpy, children[i], &name) && name) {
                if (std::string(name) == lorvek::overlay::kWindowTitle) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    return found;
}

// The overlay window's own pixels (ARGB, premultiplied), read while it is shown.
struct WindowImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
    bool operator==(const WindowImage&) const = default;
};

std::optional<WindowImage> grab_overlay(Display* dpy) {
    Window w = find_overlay(dpy);
    XWindowAttributes a;
    if (!w || !XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.depth != 32) return std::nullopt;
    XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    WindowImage out{a.width, a.height, {}};
    out.argb.reserve(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) out.argb.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)));
    XDestroyImage(img);
    return out;
}

bool overlay_shown(Display* dpy) {
    Window w = find_overlay(dpy);
    XWindowAttributes a;
    return w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

// What the overlay program draws for a frame holding `toast` alone on this screen, through its own
// renderer and fonts, caught between the toast's fade in and fade out.
std::optional<WindowImage> reference_image(lorvek::overlay::Renderer& renderer, json toast) {
    using namespace lorvek::overlay;
    const double now = system_now_ms();
    toast["born"] = now - 5'000;
    toast["dies"] = now + 5'000;
    const json frame = {{"v", 1}, {"anchor", "bottom-right"}, {"offset", 24}, {"scale", 1}, {"monitor", nullptr}, {"hud", nullptr},
                        {"night", nullptr}, {"alerts", json::array()}, {"toasts", json::array({toast})}};
    auto parsed = parse_frame_line(frame.dump());
    const Frame* f = std::get_if<Frame>(&parsed);
    if (!f) return std::nullopt;
    Layout layout = layout_frame(*f, pixel_scale(kH, 96, f->scale), now, renderer, ItemBounds{kW, kH});
    auto view = renderer.paint(*f, layout);
    if (!view) return std::nullopt;
    WindowImage out{view->width, view->height, {}};
    for (int y = 0; y < view->height; ++y)
        for (int x = 0; x < view->width; ++x)
            out.argb.push_back(*reinterpret_cast<const std::uint32_t*>(view->data + static_cast<std::ptrdiff_t>(y) * view->stride + x * 4));
    return out;
}

// The overlay program this test's driven program started: its binary, with this test's home.
pid_t overlay_pid(const std::string& home) {
    std::error_code ec;
    const fs::path exe = fs::canonical(kOverlayProgram, ec);
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(e.path() / "exe", link_ec) != exe) continue;
        const std::string env = lt::read_file_or_empty((e.path() / "environ").string());
        if (env.find("HOME=" + home + '\0') != std::string::npos) return std::stoi(name);
    }
    return -1;
}

// Alive and not a zombie.
bool process_alive(pid_t pid) {
    const std::string stat = lt::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The capture path of the newest recording the stand-in ffmpeg was asked for: the last call that
// writes to its output pipe reads the screen with x11grab or takes the pump's frames on its input.
std::string capture_path_in_use(const fs::path& bin) {
    std::istringstream calls(lt::read_file_or_empty((bin / "standin-calls.log").string()));
    std::string line, last;
    while (std::getline(calls, line))
        if (line.ends_with(" pipe:1")) last = line;
    if (last.find(" -f x11grab ") != std::string::npos) return "x11grab";
    if (last.find(" -f matroska -i - ") != std::string::npos) return "frame_pipe";
    return "none: " + last;
}

std::string clock_text(int secs) { return std::to_string(secs / 60) + ":" + (secs % 60 < 10 ? "0" : "") + std::to_string(secs % 60); }

// Opens the picker, picks the source whose entry holds `source` (any when empty) and, when given, the
// session whose name starts with `session`, and starts.
json pick_and_start(lt::WebDriverSession& driver, const std::string& source, const std::string& session) {
    if (driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})) != true) return "no Record button";
    if (driver.run(kWaitForTextWithin, json::array({"#lv-picker-title", "What are we recording?"})) != true) return "no picker";
    const json chosen = driver.run(R"(
        const [source, session] = arguments;
        for (let i = 0; i < 240; i++) {
            const app = [...document.querySelectorAll('[data-testid=recording-picker] [role=tab]')].find((t) => t.textContent.trim() === 'Application');
            if (source && app && app.getAttribute('aria-selected') !== 'true') app.click();
            const entries = [...document.querySelectorAll('[data-testid=picker-sources] [role=radio]')];
            const entry = source ? entries.find((e) => e.textContent.includes(source)) : entries[0];
            const select = document.querySelector('[data-testid=picker-session]');
            const option = session && select && [...select.options].find((o) => o.textContent.startsWith(session));
            if (entry && (!session || option)) {
                entry.click();
                if (option) {
                    select.value = option.value;
                    select.dispatchEvent(new Event('change', { bubbles: true }));
                }
                for (let j = 0; j < 50 && entry.getAttribute('aria-checked') !== 'true'; j++) await new Promise((r) => setTimeout(r, 50));
                return entry.getAttribute('aria-checked') === 'true' ? true : 'not chosen';
            }
            await new Promise((r) => setTimeout(r, 100));
        }
        return document.querySelector('[data-testid=recording-picker]')?.textContent ?? null;)",
                                   json::array({source, session}));
    if (chosen != true) return chosen;
    if (driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})) != true) return "no Start button";
    return true;
}

}  // namespace

TEST(OverlayHud, DrawsInTheChosenCornerWhileRecordingChangesWithStateAndClearsWhenSwitchedOff) {
    lt::XvfbSession xvfb(kW, kH);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const lt::CompositedDisplay desktop(xvfb.display());
    Display* dpy = desktop.connection();

    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    set_recording_defaults(driver, json{{"bufferMode", true}, {"encoder", "cpu"}, {"framerate", 15},
                                        {"captureCursor", false}, {"defaultSaveSeconds", 5}});
    invoke(driver, "set_overlay_settings", {{"overlay", overlay_settings(true)}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array()}});
    ASSERT_TRUE(reload(driver));
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    const json status = invoke(driver, "get_overlay_status");
    ASSERT_TRUE(status["available"].get<bool>()) << status.dump();

    // Before recording the corner shows only the page.
    const auto before = corner(dpy);
    ASSERT_FALSE(before.empty());
    EXPECT_LT(accent_pixels(before), 20);

    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"#lv-picker-title", "What are we recording?"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"})), true);

    // The HUD's pill: the buffer dot and "BUF" in the accent colour, in the bottom-right corner.
    const auto hud = wait_corner(dpy, [](const auto& px) { return accent_pixels(px) >= 20; });
    ASSERT_GE(accent_pixels(hud), 20) << "no HUD in the corner; overlay status " << invoke(driver, "get_overlay_status").dump();
    EXPECT_TRUE(invoke(driver, "get_overlay_status")["running"].get<bool>());

    // A change of state (a saved clip's toast, the clock running on) changes the pixels.
    const auto changed = wait_corner(dpy, [&](const auto& px) { return differing(px, hud) > 50 && accent_pixels(px) >= 20; });
    EXPECT_GT(differing(changed, hud), 50);

    // A whole-screen capture in HUD mode has the HUD in its frames (X11 cannot keep it out).
    const std::string capture = invoke(driver, "get_recording_status")["file_path"].get<std::string>();
    const auto recorded = wait_recorded_corner(capture, home.path() + "/last-frame.rgb",
                                               [](const auto& px) { return accent_pixels(px) >= 20; });
    EXPECT_GE(accent_pixels(recorded), 20) << "the recording's frames lack the HUD";

    // Switched off: the HUD leaves the screen at once, while the recording goes on.
    invoke(driver, "set_overlay_settings", {{"overlay", overlay_settings(false)}});
    ASSERT_TRUE(reload(driver));
    const auto cleared = wait_corner(dpy, [](const auto& px) { return accent_pixels(px) < 20; });
    EXPECT_LT(accent_pixels(cleared), 20);
    EXPECT_TRUE(invoke(driver, "get_recording_status")["recording"].get<bool>());
    invoke(driver, "stop_recording");
}

TEST(OverlayHud, ThreeMarkerPressesShowOneCountedToastAndTheIdleOverlayProgramStops) {
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path svc_dir = home.path() + "/service";
    lt::StandInService service(kMarkerService, kServicePort, svc_dir);
    ASSERT_EQ(service.wait_listening(), "");

    lt::XvfbSession xvfb(kW, kH);
    lt::PulseSession pulse;
    const lt::CompositedDisplay desktop(xvfb.display());
    Display* dpy = desktop.connection();
    XSetErrorHandler(ignore_x_error);
    auto renderer = lorvek::overlay::Renderer::create(std::string(kOverlayFonts), [](const std::string&) {});
    ASSERT_TRUE(renderer) << renderer.error();

    // Signed in to the stand-in, recording into tonight's session; flash mode shows presses but no pill.
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kWaitForBridge), "object");
    ASSERT_EQ(invoke(driver, "store_tokens", {{"token", "hud-token"}, {"refreshToken", "hud-refresh"}}), nullptr);
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"framerate", 15},
                                        {"captureCursor", false}, {"liveUpload", "after"}});
    json flash = overlay_settings(true);
    flash["mode"] = "flash";
    invoke(driver, "set_overlay_settings", {{"overlay", flash}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.marker.death"}, {"accelerator", "Ctrl+Shift+F8"}, {"label", nullptr}}})}});
    ASSERT_TRUE(reload(driver));
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    ASSERT_EQ(pick_and_start(driver, "", "Today Raid Night"), true) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Recording"})), true);

    // Recording on the CPU flashes an alert for 6 s; the presses come once the HUD is empty again.
    ASSERT_TRUE(wait_for([&] { return overlay_shown(dpy); }, 60s)) << invoke(driver, "get_overlay_status").dump();
    ASSERT_TRUE(wait_for([&] { return !overlay_shown(dpy); }, 60s));

    const double before = invoke(driver, "get_recording_status")["duration_secs"].get<double>();
    lt::XTestKeyboard keyboard;
    for (int i = 0; i < 3; ++i) keyboard.tap({"Control_L", "Shift_L", "F8"});
    // Every picture the overlay shows until its toast has gone (bounded: 30 s, for a loaded machine's
    // late toast; the loop ends as soon as it has gone).
    std::vector<WindowImage> shown;
    bool appeared = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto img = grab_overlay(dpy);
        if (img) {
            appeared = true;
            if (shown.empty() || !(shown.back() == *img)) shown.push_back(std::move(*img));
        } else if (appeared) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    const auto emptied = std::chrono::steady_clock::now();
    const double after = invoke(driver, "get_recording_status")["duration_secs"].get<double>();
    ASSERT_TRUE(wait_for([&] {
        int n = 0;
        for (auto& r : lt::stand_in_requests(svc_dir)) n += r["path"] == "/api/sessions/s1/markers/live" && r["body"]["marker_type"] == "death";
        return n == 3;
    }, 20s)) << lt::read_file_or_empty((svc_dir / "requests.jsonl").string());
    ASSERT_TRUE(appeared) << "no toast on the overlay";

    // One toast counting three presses, its time running from the first press's position to the
    // last's, is what the screen showed; two presses' toast differs from it.
    auto toast = [](const std::string& count, const std::string& time) {
        return json{{"id", "r3"}, {"kind", "marker"}, {"tick", "#e05263"}, {"title", "DEATH"}, {"title_color", "#f2f2f5"}, {"count", count},
                    {"time", time}, {"time_color", "#8b8b96"}, {"detail", nullptr}};
    };
    const int lo = std::max(0, static_cast<int>(before) - 2), hi = static_cast<int>(after) + 1;
    bool three = false;
    std::string tried;
    for (int first = lo; first <= hi && !three; ++first)
        for (int last = first; last <= hi && !three; ++last) {
            const std::string time = clock_text(first) + "–" + clock_text(last);
            auto want = reference_image(**renderer, toast("×3", time));
            ASSERT_TRUE(want);
            for (auto& img : shown) three = three || img == *want;
            auto two = reference_image(**renderer, toast("×2", time));
            ASSERT_TRUE(two);
            EXPECT_FALSE(*two == *want);
            tried += " " + time;
        }
    EXPECT_TRUE(three) << shown.size() << " pictures shown, none the ×3 toast for any of" << tried;

    // No recording and nothing to show: the overlay program keeps running for 30 s, then ends.
    ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);
    ASSERT_TRUE(wait_for([&] { return invoke(driver, "get_recording_status")["recording"] == false; }, 60s));
    const pid_t helper = overlay_pid(home.path());
    ASSERT_GT(helper, 0) << "the overlay program stopped as soon as the recording did";
    bool early = false;
    while (std::chrono::steady_clock::now() < emptied + 15s && !early) {
        early = !process_alive(helper);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(early) << "the overlay program ended less than 15 s after its last picture";
    EXPECT_TRUE(wait_for([&] { return !process_alive(helper); }, std::chrono::duration_cast<std::chrono::milliseconds>(emptied + 90s - std::chrono::steady_clock::now())))
        << "the idle overlay program still runs " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - emptied).count() << " s after its last picture";
    EXPECT_FALSE(invoke(driver, "get_overlay_status")["running"].get<bool>());
    service.stop();
}

TEST(OverlayHud, AWindowCaptureKeepsTheHudOutOfItsFramesOnBothCapturePathsAsTheReadoutSays) {
    lt::XvfbSession xvfb(kW, kH);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const lt::CompositedDisplay desktop(xvfb.display());
    Display* dpy = desktop.connection();

    // An ffmpeg that claims a hardware encoder (and encodes with x264 in its place), so recordings take
    // x11grab; while the flag file exists its grabber fails at once and the recorder falls back to
    // the frame pipe.
    const fs::path bin = fs::path(home.path()) / "bin";
    fs::create_directories(bin);
    fs::copy_file(kStandInFfmpeg, bin / "standin-ffmpeg.sh");
    std::ofstream(bin / "ffmpeg") << "#!/bin/bash\n"
                                     "if [[ -e \"$(dirname \"$0\")/grabber-fails\" ]]; then export STANDIN_GRABBER_EXITS=1; fi\n"
                                     "exec \"$(dirname \"$0\")/standin-ffmpeg.sh\" \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(bin / "standin-ffmpeg.sh", fs::perms::owner_all, fs::perm_options::add);
    lt::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

    // The game's window covers the screen, under the HUD's corner.
    constexpr unsigned long kGameColour = 0x3050a0;
    Window game = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, 0, kGameColour);
    XStoreName(dpy, game, "HUD target");
    XMapWindow(dpy, game);
    XSync(dpy, False);

    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    set_recording_defaults(driver, json{{"bufferMode", true}, {"encoder", "gpu"}, {"framerate", 15},
                                        {"captureCursor", false}, {"defaultSaveSeconds", 5}});
    invoke(driver, "set_overlay_settings", {{"overlay", overlay_settings(true)}});
    invoke(driver, "set_hotkeys", {{"bindings", json::array()}});
    ASSERT_TRUE(reload(driver));
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);

    for (const std::string want : {"frame_pipe", "x11grab"}) {
        SCOPED_TRACE(want);
        if (want == "frame_pipe") std::ofstream(bin / "grabber-fails") << "1";
        else fs::remove(bin / "grabber-fails");
        ASSERT_EQ(pick_and_start(driver, "HUD target", ""), true);
        ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"})), true);
        const json status = invoke(driver, "get_recording_status");
        // The stand-in writes its call line as it starts, which can come after the page shows the state.
        EXPECT_TRUE(lt::wait_for([&] { return capture_path_in_use(bin) == want; }, std::chrono::seconds(30)))
            << capture_path_in_use(bin) << ", not " << want;
        EXPECT_EQ(status["encoder"]["codec"], "h264_nvenc") << status.dump();

        // The HUD is on the screen, over the window.
        const auto hud = wait_corner(dpy, [](const auto& px) { return accent_pixels(px) >= 20; });
        ASSERT_GE(accent_pixels(hud), 20) << "no HUD in the corner; overlay status " << invoke(driver, "get_overlay_status").dump();

        // The readout says the recording keeps it out.
        driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
        ASSERT_EQ(driver.run(kClick, json::array({"OOverlay", "nav[aria-label='Settings sections']"})), true);
        const json line = driver.run(R"(
            for (let i = 0; i < 240; i++) {
                const r = document.querySelector('[data-pane=overlay] [role=status][aria-label="Right now"]');
                if (r && r.textContent.includes('capturing a window')) return r.textContent.replace('Right now', '').trim();
                await new Promise((ok) => setTimeout(ok, 100));
            }
            return document.querySelector('[data-pane=overlay]')?.textContent ?? null;)");
        EXPECT_EQ(line, "HUD — you are capturing a window");

        // And the recorded frames, which are the window's own pixels, have no HUD in that corner.
        const std::string capture = status["file_path"].get<std::string>();
        auto game_pixels = [](const std::vector<std::uint32_t>& px) {
            int n = 0;
            for (auto p : px) n += std::abs(int((p >> 16) & 0xff) - 0x30) < 24 && std::abs(int((p >> 8) & 0xff) - 0x50) < 24 && std::abs(int(p & 0xff) - 0xa0) < 24;
            return n;
        };
        const auto recorded = wait_recorded_corner(capture, home.path() + "/last-frame.rgb",
                                                   [&](const auto& px) { return game_pixels(px) >= kBoxW * kBoxH / 2; });
        EXPECT_GE(game_pixels(recorded), kBoxW * kBoxH / 2) << "the recording's corner is not the window's";
        EXPECT_LT(accent_pixels(recorded), 20) << "the HUD is in the window's recording";

        ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);
        ASSERT_TRUE(wait_for([&] { return invoke(driver, "get_recording_status")["recording"] == false; }, 60s));
    }
    XDestroyWindow(dpy, game);
}
