// The X11 screen-capture layer against a private Xvfb: monitors and windows are listed, frames carry
// what is on screen, a covered window still captures, and a closed window ends its capture with a text.
#include "platform/screen_capture.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "support/sessions.hpp"

using namespace lorvek::platform;
using lorvek::testing::BackgroundProcess;
using lorvek::testing::run_capture;
using lorvek::testing::XvfbSession;

namespace {

struct Bgr {
    int b, g, r;
};

Bgr pixel(const BgraFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
    return {p[0], p[1], p[2]};
}

bool near(Bgr got, Bgr want) {
    return std::abs(got.b - want.b) < 8 && std::abs(got.g - want.g) < 8 && std::abs(got.r - want.r) < 8;
}

// Bounded wait for a window with this title to be listed.
std::optional<CaptureTarget> wait_for_window(const std::string& title) {
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < bound;) {
        auto targets = list_capture_targets();
        if (targets)
            for (const auto& t : *targets)
                if (t.kind == CaptureTargetKind::window && t.title == title) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

BgraFrame first_frame(Capturer& c) {
    for (int i = 0; i < 50; ++i) {
        auto f = c.next_frame(std::chrono::milliseconds(100));
        if (!f) ADD_FAILURE() << f.error();
        if (f && *f) return **f;
    }
    ADD_FAILURE() << "no frame within 5 s";
    return {};
}

// A window of one colour, made by another program (xmessage with no buttons and no visible text).
std::unique_ptr<BackgroundProcess> colour_window(const std::string& title, const std::string& colour,
                                                 const std::string& geometry) {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "xmessage", "-title", title, "-name", title, "-bg", colour, "-fg", colour, "-buttons", "", "-geometry",
        geometry, "-xrm", "*borderWidth: 0", "                                "});
}

}  // namespace

TEST(ScreenCapture, DisplayFramesShowTheScreen) {
    XvfbSession x(320, 240);
    run_capture("xsetroot -solid '#ff2000'");
    ASSERT_TRUE(screen_capture_support().supported);
    auto targets = list_capture_targets();
    ASSERT_TRUE(targets.has_value()) << targets.error();
    ASSERT_FALSE(targets->empty());
    const CaptureTarget& display = targets->front();
    EXPECT_EQ(display.kind, CaptureTargetKind::display);
    EXPECT_FALSE(display.title.empty());
    EXPECT_EQ(display.width, 320u);
    EXPECT_EQ(display.height, 240u);

    auto capturer = build_capturer({display, 30, true});
    ASSERT_TRUE(capturer.has_value()) << describe(capturer.error());
    BgraFrame f = first_frame(**capturer);
    ASSERT_EQ(f.width, 320u);
    ASSERT_EQ(f.height, 240u);
    ASSERT_EQ(f.pixels.size(), 320u * 240u * 4u);
    EXPECT_TRUE(near(pixel(f, 10, 10), {0x00, 0x20, 0xff}));
    EXPECT_TRUE(near(pixel(f, 300, 230), {0x00, 0x20, 0xff}));

    // Frames alternate between two buffers, so each one's bytes outlive the next frame (what lets
    // the pump hand pages to ffmpeg without copying them).
    EXPECT_EQ((*capturer)->frame_lifetime(), 2);
    BgraFrame second = first_frame(**capturer), third = first_frame(**capturer);
    EXPECT_NE(second.pixels.data(), f.pixels.data());
    EXPECT_EQ(third.pixels.data(), f.pixels.data());

    // Frames come at the asked pace: at 30 per second, ten take about a third of a second.
    auto start = std::chrono::steady_clock::now();
    int frames = 0;
    for (int i = 0; i < 100 && frames < 10; ++i) {
        auto next = (*capturer)->next_frame(std::chrono::milliseconds(100));
        ASSERT_TRUE(next.has_value()) << next.error();
        if (*next) ++frames;
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(frames, 10);
    EXPECT_GT(took, std::chrono::milliseconds(250));

    (*capturer)->stop();
    auto after = (*capturer)->next_frame(std::chrono::milliseconds(10));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "capturer already stopped");
}

// A recording shows its frames on the grid of its first picture, so the grabs keep to that grid: a
// late call takes its picture at once, and the grab after it falls due on the grid again, not a
// whole frame after the late one (which would leave every later picture off its slot).
TEST(ScreenCapture, AfterALateCallTheGrabsKeepToTheFirstPicturesGrid) {
    XvfbSession x(160, 120);
    auto targets = list_capture_targets();
    ASSERT_TRUE(targets.has_value()) << targets.error();
    ASSERT_FALSE(targets->empty());
    // Ten frames a second: a grid of 100 ms.
    auto capturer = build_capturer({targets->front(), 10, false});
    ASSERT_TRUE(capturer.has_value()) << describe(capturer.error());
    const std::int64_t origin = first_frame(**capturer).captured_at_us;
    ASSERT_GT(origin, 0);
    constexpr std::int64_t kGrid = 100'000;
    auto now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    // The caller comes back more than a frame late (a busy pump), by two and a half frames or more.
    while (now_us() < origin + kGrid * 5 / 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto grid_after = [&](std::int64_t t) { return origin + ((t - origin) / kGrid + 1) * kGrid; };
    const std::int64_t called = now_us();
    auto late = (*capturer)->next_frame(std::chrono::milliseconds(0));
    ASSERT_TRUE(late.has_value() && late->has_value()) << "a late call waits for nothing";
    // The late grab was asked between the call and its picture's time: the next one is due at the
    // grid point after that, and a wait that ends a quarter frame past it gives the next picture,
    // where a pace set anew by the late grab would have it due a whole frame after it.
    const std::int64_t due = grid_after(called), due_at_latest = grid_after((**late).captured_at_us);
    const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(0, (due_at_latest - now_us()) / 1000 + 25));
    auto next = (*capturer)->next_frame(wait);
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_TRUE(next->has_value()) << "no picture by a quarter frame past the grid point";
    EXPECT_GE((**next).captured_at_us, due) << "taken before its grid point";
    (*capturer)->stop();
}

TEST(ScreenCapture, AnInterruptEndsTheWaitForTheNextFrame) {
    XvfbSession x(160, 120);
    auto targets = list_capture_targets();
    ASSERT_TRUE(targets.has_value()) << targets.error();
    ASSERT_FALSE(targets->empty());
    // One frame a second: after the first, the next is due a second later, and a wait of a minute
    // would end with it.
    auto capturer = build_capturer({targets->front(), 1, false});
    ASSERT_TRUE(capturer.has_value()) << describe(capturer.error());
    first_frame(**capturer);
    // Interrupted from another thread as soon as the wait is called, so most likely while it is under
    // way; either way the wait gives no frame, and so does every later one.
    std::atomic<bool> calling{false};
    std::thread interrupter([&] {
        while (!calling.load()) std::this_thread::yield();
        (*capturer)->interrupt();
    });
    calling.store(true);
    auto waited = (*capturer)->next_frame(std::chrono::minutes(1));
    interrupter.join();
    ASSERT_TRUE(waited.has_value()) << waited.error();
    EXPECT_FALSE(waited->has_value()) << "the wait ran on to the next frame";
    auto later = (*capturer)->next_frame(std::chrono::minutes(1));
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_FALSE(later->has_value());
    (*capturer)->stop();
}

TEST(ScreenCapture, WithoutSharedMemoryFramesComeAsPlainImages) {
    XvfbSession x(160, 120, 24, {"-extension", "MIT-SHM"});
    run_capture("xsetroot -solid '#10e0a0'");
    ASSERT_TRUE(screen_capture_support().supported);
    auto targets = list_capture_targets();
    ASSERT_TRUE(targets.has_value());
    auto capturer = build_capturer({targets->front(), 30, false});
    ASSERT_TRUE(capturer.has_value()) << describe(capturer.error());
    EXPECT_EQ((*capturer)->frame_lifetime(), 1);  // nothing to hand over by reference
    BgraFrame f = first_frame(**capturer);
    ASSERT_EQ(f.pixels.size(), 160u * 120u * 4u);
    EXPECT_TRUE(near(pixel(f, 80, 60), {0xa0, 0xe0, 0x10}));
}

TEST(ScreenCapture, CursorIsDrawnOnlyWhenAsked) {
    XvfbSession x(320, 240);
    run_capture("xsetroot -solid '#ff0000' -cursor_name left_ptr && xdotool mousemove 100 100");
    auto targets = list_capture_targets();
    ASSERT_TRUE(targets.has_value());
    auto differs_near_pointer = [&](bool cursor) {
        auto capturer = build_capturer({targets->front(), 30, cursor});
        EXPECT_TRUE(capturer.has_value());
        if (!capturer) return 0;
        BgraFrame f = first_frame(**capturer);
        int changed = 0;
        for (std::uint32_t y = 95; y < 125; ++y)
            for (std::uint32_t x = 95; x < 125; ++x) changed += near(pixel(f, x, y), {0x00, 0x00, 0xff}) ? 0 : 1;
        return changed;
    };
    EXPECT_GT(differs_near_pointer(true), 20);
    EXPECT_EQ(differs_near_pointer(false), 0);
}

TEST(ScreenCapture, WindowsAreListedAndCapturedEvenWhenCovered) {
    XvfbSession x(640, 480);
    auto blue = colour_window("Lorvek fixture blue", "#0000ff", "200x150+20+20");
    auto found = wait_for_window("Lorvek fixture blue");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->width, 200u);
    EXPECT_EQ(found->height, 150u);
    // A window with a title of blanks only is not offered.
    auto blank_title = colour_window("   ", "#00ff00", "50x50+400+400");
    auto green = colour_window("Lorvek fixture green", "#00ff00", "200x150+20+20");  // on top of the blue one
    ASSERT_TRUE(wait_for_window("Lorvek fixture green").has_value());
    auto targets = list_capture_targets();
    ASSERT_TRUE(targets.has_value());
    for (const auto& t : *targets) EXPECT_NE(t.title, "   ");
    EXPECT_EQ(targets->front().kind, CaptureTargetKind::display);

    auto capturer = build_capturer({*found, 30, false});
    ASSERT_TRUE(capturer.has_value()) << describe(capturer.error());
    BgraFrame f = first_frame(**capturer);
    ASSERT_EQ(f.width, 200u);
    ASSERT_EQ(f.height, 150u);
    EXPECT_TRUE(near(pixel(f, 100, 75), {0xff, 0x00, 0x00}));

    // The window closes: its capture ends with a text instead of hanging or exiting.
    blue->stop();
    std::string ended;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ended.empty() && std::chrono::steady_clock::now() < bound;) {
        auto next = (*capturer)->next_frame(std::chrono::milliseconds(100));
        if (!next) ended = next.error();
    }
    EXPECT_NE(ended.find("the window was closed"), std::string::npos) << ended;

    auto gone = build_capturer({*found, 30, false});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, CaptureErrorKind::target_gone);
    EXPECT_NE(describe(gone.error()).find("TargetGone"), std::string::npos);
}

TEST(ScreenCapture, LosingTheXServerEndsTheCaptureWithATextNotTheProcess) {
    std::unique_ptr<Capturer> capturer;
    {
        XvfbSession x(160, 120);
        auto targets = list_capture_targets();
        ASSERT_TRUE(targets.has_value());
        auto built = build_capturer({targets->front(), 30, true});
        ASSERT_TRUE(built.has_value()) << describe(built.error());
        capturer = std::move(*built);
        first_frame(*capturer);
    }  // the server goes away here
    std::string ended;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ended.empty() && std::chrono::steady_clock::now() < bound;) {
        auto next = capturer->next_frame(std::chrono::milliseconds(100));
        if (!next) ended = next.error();
    }
    EXPECT_EQ(ended, "the connection to the X server was lost");
    capturer.reset();
    EXPECT_FALSE(screen_capture_support().supported);
}
