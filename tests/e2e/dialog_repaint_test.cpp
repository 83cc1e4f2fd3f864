// A dialog that closes leaves the window as it was: the screen under the program's own window, on a
// compositing desktop, read from the X server (not the engine's own snapshot, which paints afresh)
// shows the page again where the dialog was, without the pointer passing over it.
#include "support/composited_display.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lt::page::kClick;
using lt::page::kWaitForExactText;
using lt::page::wait_page;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr int kW = 1600, kH = 1000;

struct Shot {
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
};

Shot grab(const std::string& display) {
    Shot s;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return s;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, AllPlanes, ZPixmap);
    if (img) {
        s.pixels.reserve(static_cast<std::size_t>(kW) * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) s.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xffffffu);
        XDestroyImage(img);
    }
    XCloseDisplay(dpy);
    return s;
}

// Pixels that differ by more than a text's smoothing does from one paint to the next, below the
// window's top bar (whose status line may change meanwhile).
constexpr int kTopBar = 40;
int differing(const Shot& a, const Shot& b) {
    int n = 0;
    for (std::size_t i = static_cast<std::size_t>(kTopBar) * kW; i < a.pixels.size() && i < b.pixels.size(); ++i)
        for (int shift : {0, 8, 16})
            if (std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xff) - static_cast<int>((b.pixels[i] >> shift) & 0xff)) > 24) {
                ++n;
                break;
            }
    return n;
}

void write_ppm(const Shot& s, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << kW << " " << kH << "\n255\n";
    for (std::uint32_t p : s.pixels) {
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
}

}  // namespace

TEST(DialogRepaint, TheWindowShowsThePageAgainWhereAClosedDialogWas) {
    lt::TempDir home;
    lt::use_private_home(home.path());
    lt::XvfbSession xvfb(kW, kH);
    lt::CompositedDisplay composited(xvfb.display());
    lt::PulseSession pulse;
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"button", "Continue locally"})));
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})));
    // Settled: a grab agrees with the one before it, two painted frames earlier.
    Shot before;
    ASSERT_TRUE(lt::wait_for([&] {
        Shot a = std::move(before);
        driver.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
        before = grab(xvfb.display());
        return !before.pixels.empty() && !a.pixels.empty() && differing(a, before) == 0;
    }, 60s));
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_TRUE(wait_page(driver, kWaitForExactText, json::array({"#lv-picker-title", "What are we recording?"})));
    Shot open;
    ASSERT_TRUE(lt::wait_for([&] {
        open = grab(xvfb.display());
        return differing(open, before) > kW * kH / 50;
    }, 30s)) << "the dialog never reached the screen";
    ASSERT_EQ(driver.run(kClick, json::array({"Cancel", "[data-testid=recording-picker]"})), true);
    driver.run(R"(
        for (let i = 0; i < 200 && document.querySelector('#lv-picker-title'); i++) await new Promise((r) => setTimeout(r, 50));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return null;)");
    // The pointer stays where it was (over the dialog's place) all along.
    int left = -1;
    Shot after;
    lt::wait_for([&] {
        after = grab(xvfb.display());
        left = differing(after, before);
        return left == 0;
    }, 30s);
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    write_ppm(before, LORVEK_ARTIFACTS_DIR "/dialog-before.ppm");
    write_ppm(open, LORVEK_ARTIFACTS_DIR "/dialog-open.ppm");
    write_ppm(after, LORVEK_ARTIFACTS_DIR "/dialog-after.ppm");
    EXPECT_EQ(left, 0) << "the screen keeps the closed dialog's place unpainted: see " LORVEK_ARTIFACTS_DIR "/dialog-after.ppm";
}
