// The HUD on Wayland: the real lorvek-overlay on a private headless sway, as a layer surface above a
// fullscreen window (seen on a grim screenshot), with a click at its place reaching the window beneath
// (through a virtual pointer); and, with no Wayland compositor to draw on, the X11 window instead.
#include "child.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/wayland_stack.hpp"
#include "virtual_pointer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace lorvek::overlay::testing;
using lorvek::testing::TempDir;
using lorvek::testing::WaylandStack;
using lorvek::testing::wait_for;
using namespace std::chrono_literals;

namespace {

constexpr const char* kClickTarget = LORVEK_OVERLAY_TESTS_DIR "/overlay_click_target";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child with its output in a file, killed when the test ends.
struct Program {
    Program(const std::string& exe, const std::string& out) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

bool blue(const lorvek::testing::Screenshot::Pixel& p) { return p.r < 16 && p.g < 16 && p.b > 230; }

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};

// Where the picture is not the target's blue, within the top-left quarter (the HUD's corner).
Box not_blue(const lorvek::testing::Screenshot& shot) {
    Box b;
    for (int y = 0; y < shot.height / 2; ++y)
        for (int x = 0; x < shot.width / 2; ++x)
            if (!blue(shot.at(x, y))) {
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
            }
    return b;
}

TEST(LayerSurface, HudAboveAFullscreenWindowLetsClicksThrough) {
    lorvek::testing::WaylandStackOptions options;
    options.portal = false;
    options.sway_config = {"seat * hide_cursor 100"};  // sway draws its cursor into screenshots
    WaylandStack stack(options);
    stack.export_environment();
    TempDir dir;

    const std::string clicks = dir.path() + "/clicks";
    Program target(kClickTarget, clicks);
    ASSERT_TRUE(wait_for([&] { return read_file(clicks).find("ready") != std::string::npos; }, 20s)) << stack.logs();
    ASSERT_TRUE(wait_for([&] { return blue(stack.screenshot().at(stack.width() / 2, stack.height() / 2)); }, 20s));

    OverlayChild overlay({"--fonts", LORVEK_OVERLAY_FONTS}, dir.path());
    ASSERT_TRUE(overlay.started());
    ASSERT_TRUE(overlay.send(R"({"v":1,"anchor":"top-left","offset":24,"hud":{"state":"REC","elapsed":"00:42:17"}})"));
    Box hud;
    ASSERT_TRUE(wait_for([&] { return !(hud = not_blue(stack.screenshot())).empty(); }, 20s)) << overlay.err();
    std::filesystem::create_directories(LORVEK_OVERLAY_ARTIFACTS);
    stack.save_screenshot(std::string(LORVEK_OVERLAY_ARTIFACTS) + "/wayland-layer-hud.png");
    // Anchored where the settings say: 24 px from the top-left corner, not a full-screen sheet.
    EXPECT_GE(hud.x0, 16);
    EXPECT_LE(hud.x0, 40);
    EXPECT_GE(hud.y0, 16);
    EXPECT_LE(hud.y0, 40);
    EXPECT_LT(hud.x1 - hud.x0, stack.width() / 2 - 30);
    EXPECT_EQ(overlay.err().find("drawing through X11"), std::string::npos) << overlay.err();

    // A click in the middle of the HUD lands on the window beneath it.
    const int cx = (hud.x0 + hud.x1) / 2, cy = (hud.y0 + hud.y1) / 2;
    VirtualPointer pointer(stack.width(), stack.height());
    ASSERT_EQ(pointer.error(), "");
    // Nudged a pixel each time, so every move is a motion the window can be told of.
    int nudge = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            pointer.move_to(cx + (nudge ^= 1), cy);
            return read_file(clicks).find("enter") != std::string::npos;
        },
        30s))
        << pointer.error() << read_file(clicks);
    ASSERT_TRUE(pointer.move_to(cx, cy)) << pointer.error();
    ASSERT_TRUE(pointer.click()) << pointer.error();
    std::string got;
    ASSERT_TRUE(wait_for([&] { return (got = read_file(clicks)).find("click ") != std::string::npos; }, 30s)) << got;
    int x = -1, y = -1;
    ASSERT_EQ(std::sscanf(got.substr(got.find("click ")).c_str(), "click %d %d", &x, &y), 2) << got;
    EXPECT_NEAR(x, cx, 2);
    EXPECT_NEAR(y, cy, 2);

    // The HUD keeps showing after the click: it took no focus and nothing hid it.
    EXPECT_FALSE(not_blue(stack.screenshot()).empty());
    overlay.close_input();
    EXPECT_EQ(overlay.wait(10s), 0);
}

TEST(LayerSurface, ProbeTellsTheLayerShell) {
    lorvek::testing::WaylandStackOptions options;
    options.portal = false;
    WaylandStack stack(options);
    stack.export_environment();
    TempDir dir;
    OverlayChild probe({"--fonts", LORVEK_OVERLAY_FONTS, "--probe"}, dir.path());
    ASSERT_EQ(probe.wait(20s), 0) << probe.err();
    auto report = nlohmann::json::parse(probe.out());
    EXPECT_EQ(report["backend"], "wayland");
    EXPECT_EQ(report["layer_shell"], true);
    ASSERT_EQ(report["monitors"].size(), 1u);
    EXPECT_EQ(report["monitors"][0]["width"], stack.width());
}

// A Wayland session whose compositor cannot be reached for a layer surface: the X11 window (XWayland
// on a desktop without the layer shell) draws the HUD, and the probe says so.
TEST(LayerSurface, WithoutALayerShellTheX11WindowDraws) {
    lorvek::testing::XvfbSession xvfb;
    TempDir dir;
    setenv("WAYLAND_DISPLAY", "lorvek-no-such-compositor", 1);
    OverlayChild probe({"--fonts", LORVEK_OVERLAY_FONTS, "--probe"}, dir.path());
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(probe.wait(20s), 0) << probe.err();
    auto report = nlohmann::json::parse(probe.out());
    EXPECT_EQ(report["backend"], "x11");
    EXPECT_EQ(report["layer_shell"], false);
    EXPECT_NE(probe.err().find("drawing through X11 instead"), std::string::npos) << probe.err();
}

}  // namespace
