/*
 * Checks the arithmetic that turns a Frame and a display into pixels: choosing the monitor,
 * finding the scale, stacking the items into a box, placing that box, and telling when to redraw.
 * The monitor, toast and alert helpers build minimal inputs, and FakeMeasure replaces real fonts
 * with 10 logical pixels per byte, so expected widths can be worked out by hand. Times are plain
 * numbers in milliseconds passed in as now, so no test waits on a clock. Sizes in the comments are
 * logical and are multiplied by the scale given to layout_frame.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/layout.hpp"
#include "src/monitors.hpp"
#include "tests/fakes.hpp"

using namespace lorvek::overlay;
using lorvek::overlay::testing::FakeMeasure;

namespace {

// The defaults describe an unnamed, non-primary display at 96 dpi, where logical and physical
// pixels are the same.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t dpi = 96,
                    bool primary = false, std::optional<std::string> name = std::nullopt) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.dpi = dpi;
    m.primary = primary;
    m.name = std::move(name);
    return m;
}

// born and dies are on the same millisecond scale as the now given to layout_frame and
// next_deadline. Without a detail a marker is laid out 64 high, with one 84.
Toast toast(ToastKind kind, double born, double dies, std::optional<std::string> detail = std::nullopt) {
    Toast t;
    t.kind = kind;
    t.born = born;
    t.dies = dies;
    t.title = "T";
    t.detail = std::move(detail);
    return t;
}

Alert alert() {
    Alert a;
    a.title = "A";
    return a;
}

}  // namespace

TEST(Placement, CornersOfTheDisplay) {
    struct Case {
        Anchor anchor;
        MonitorInfo m;
        LayoutBox box;
        std::int32_t x, y;
    };
    // The margin is taken inward from the anchored corner, and the monitor's origin may be
    // negative. For the first case x = 0 + 1920 - 460 - 16 = 1444 and y = 0 + 1080 - 200 - 24 =
    // 856; for the last, y = -1080 + 1080 - 52 - 24 = -76.
    const Case cases[] = {
        {Anchor::BottomRight, monitor(0, 0, 1920, 1080), {460, 200, 16, 24, Anchor::BottomRight}, 1444, 856},
        {Anchor::TopLeft, monitor(-1920, 0, 1920, 1080), {460, 200, 16, 24, Anchor::TopLeft}, -1904, 24},
        {Anchor::TopRight, monitor(1920, 100, 1280, 720), {300, 52, 16, 24, Anchor::TopRight}, 2884, 124},
        {Anchor::BottomLeft, monitor(0, -1080, 1920, 1080), {300, 52, 16, 24, Anchor::BottomLeft}, 16, -76},
    };
    for (const Case& c : cases) {
        Placement p = placement_for(c.m, c.box);
        EXPECT_EQ(p, (Placement{c.x, c.y, c.box.width, c.box.height})) << static_cast<int>(c.anchor);
    }
    // Sums never wrap around, whatever the numbers.
    Placement far = placement_for(monitor(2147483000, 0, 2000, 100), {10, 10, -2147483647, 0, Anchor::BottomRight});
    // The huge negative margin pushes the exact sum past the 32-bit range, so the result has to
    // stop at the maximum.
    EXPECT_EQ(far.x, std::numeric_limits<std::int32_t>::max());
}

// The result is an index into the list, and an empty list gives none. A name that matches nothing
// is not an error; the choice falls back to the primary and then to the first display.
TEST(PickMonitor, NameThenPrimaryThenFirst) {
    std::vector<MonitorInfo> ms = {monitor(0, 0, 10, 10, 96, false, "DP-1"), monitor(0, 0, 10, 10, 96, true, "HDMI-1"),
                                   monitor(0, 0, 10, 10, 96, false, "DP-1"), monitor(0, 0, 10, 10, 96, false)};
    EXPECT_EQ(pick_monitor(ms, std::string("DP-1")), 0u);        // the first of two equal names
    EXPECT_EQ(pick_monitor(ms, std::string("VGA-9")), 1u);       // not connected: the primary
    EXPECT_EQ(pick_monitor(ms, std::string("hdmi-1")), 1u);      // case matters
    EXPECT_EQ(pick_monitor(ms, std::nullopt), 1u);
    EXPECT_EQ(pick_monitor(ms, std::string("")), 1u);            // an unnamed display never matches
    ms[1].primary = false;
    EXPECT_EQ(pick_monitor(ms, std::nullopt), 0u);
    EXPECT_EQ(pick_monitor({}, std::nullopt), std::nullopt);
}

TEST(DescribeMonitors, LogicalSizesAndScaleFactors) {
    std::vector<MonitorInfo> ms = {monitor(0, 0, 2560, 1440, 144), monitor(0, 0, 2560, 1440, 120),
                                   monitor(0, 0, 1920, 1080, 96, false, "screen"), monitor(0, 0, 800, 600, 0)};
    // The second argument is the index of the primary display. It alone decides the flag here,
    // since no entry in the list is marked primary itself.
    auto d = describe_monitors(ms, 2);
    ASSERT_EQ(d.size(), 4u);
    // 144 dpi is a factor of 1.5, reported as the whole number 2, but the logical width still uses
    // the exact factor: 2560 / 1.5 = 1706.67, rounded to 1707. At 120 dpi the factor 1.25 is
    // reported as 1 and the width is 2560 / 1.25 = 2048.
    EXPECT_EQ(d[0].scale_factor, 2);
    EXPECT_EQ(d[0].width, 1707);
    EXPECT_EQ(d[0].height, 960);
    EXPECT_EQ(d[1].scale_factor, 1);
    EXPECT_EQ(d[1].width, 2048);
    EXPECT_EQ(d[1].height, 1152);
    EXPECT_EQ(d[2].width, 1920);
    // A dpi of 0 counts as 96, which also keeps the division from failing.
    EXPECT_EQ(d[3].scale_factor, 1);
    EXPECT_EQ(d[3].width, 800);
    EXPECT_FALSE(d[0].primary);
    EXPECT_TRUE(d[2].primary);
    for (const auto& m : describe_monitors(ms, std::nullopt)) EXPECT_FALSE(m.primary);
    EXPECT_EQ(probe_json("x11", false, describe_monitors({ms[2], ms[0]}, 0)),
              R"({"backend":"x11","layer_shell":false,"exclude_from_capture":false,"monitors":[)"
              R"({"name":"screen","width":1920,"height":1080,"scale_factor":1,"primary":true},)"
              R"({"name":null,"width":1707,"height":960,"scale_factor":2,"primary":false}]})");
    EXPECT_EQ(probe_json("x11", false, {}), R"({"backend":"x11","layer_shell":false,"exclude_from_capture":false,"monitors":[]})");
}

TEST(PixelScale, SizeBandsAndUserFactor) {
    struct Case {
        std::int32_t height;
        std::uint32_t dpi;
        double frame_scale;
        double expected;
    };
    // The size band is chosen by logical height, then multiplied by the dpi factor and the frame's
    // own scale. 2160 pixels at 144 dpi are 1440 logical, so the band is 1.25 and the result 1.25
    // * 1.5 = 1.875. A frame scale that is zero, negative or not finite counts as 1. The limits of
    // 0.75 and 2 apply to the frame scale and not to the product, which is why 1440 with a scale
    // of 2 may reach 2.5.
    const Case cases[] = {
        {1440, 96, 1, 1.25},  {2160, 144, 1, 1.875}, {768, 96, 1, 1},     {1080, 96, 1, 1},
        {1620, 96, 1, 1.5},   {2160, 96, 1, 2},      {4320, 96, 1, 2},    {1440, 96, 2, 2.5},
        {1080, 96, 0, 1},     {1080, 96, -3, 1},     {1080, 96, NAN, 1},  {1080, 96, INFINITY, 1},
        {1080, 0, 1, 1},      {0, 96, 1, 1},
        // Bounded to the client's range of 0.75 to 2.
        {1080, 96, 0.5, 0.75}, {1080, 96, 50, 2},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(pixel_scale(c.height, c.dpi, c.frame_scale), c.expected)
            << c.height << "@" << c.dpi << " x" << c.frame_scale;
    EXPECT_DOUBLE_EQ(effective_scale(NAN, 1), 1);
}

TEST(Layout, BottomRightHudAndAlert) {
    FakeMeasure m;
    m.widths = {{"REC", 40}, {"1:00", 50}, {"3/8", 30}};
    Frame f;
    f.hud = Hud{std::nullopt, "REC", std::nullopt, "1:00", std::string("3/8")};
    f.alerts = {alert()};
    Layout l = layout_frame(f, 1.0, 0, m);
    ASSERT_EQ(l.items.size(), 2u);
    // The alert's 460 plus a pad of 8 on the anchored side. That pad is taken out of the
    // horizontal margin, 24 - 8 = 16, so the items themselves still stand 24 from the display's
    // edge.
    EXPECT_EQ(l.box.width, 468);
    EXPECT_EQ(l.box.height, 112);
    EXPECT_EQ(l.box.margin_x, 16);
    EXPECT_EQ(l.box.margin_y, 24);
    EXPECT_EQ(l.box.anchor, Anchor::BottomRight);
    const LayoutItem& hud = l.items[0];
    const LayoutItem& al = l.items[1];
    EXPECT_EQ(hud.kind, ItemKind::Hud);
    // With a bottom anchor the HUD stays nearest the corner and the alert is stacked above it: y =
    // 52 + 8 = 60. Right alignment gives x = 460 - 300 = 160.
    EXPECT_EQ((std::array{hud.x, hud.y, hud.width, hud.height}), (std::array{160, 60, 300, 52}));
    EXPECT_EQ((std::array{al.x, al.y, al.width, al.height}), (std::array{0, 0, 460, 52}));
}

TEST(Layout, TopLeftStacksDownwardWithGaps) {
    FakeMeasure m;
    Frame f;
    f.anchor = Anchor::TopLeft;
    f.hud = Hud{};
    f.night = Night{std::nullopt, "N"};
    f.alerts = {alert()};
    // Born well before now, which is 0, so the toast is past its fade-in and takes its full place
    // in the stack.
    f.toasts = {toast(ToastKind::Marker, -1000, 1e9)};
    Layout l = layout_frame(f, 2.0, 0, m);
    ASSERT_EQ(l.items.size(), 4u);
    EXPECT_EQ(l.hair, 2);
    // With a left anchor the pad of 8, doubled by the scale, lies to the left of the items, so
    // they all start at 16.
    std::int32_t pad = 16;
    for (const auto& it : l.items) EXPECT_EQ(it.x, pad);
    EXPECT_EQ(l.items[0].y, 0);
    EXPECT_EQ(l.items[1].y, 104 + 24);           // HUD 52, gap 12
    EXPECT_EQ(l.items[2].y, 128 + 84 + 16);      // night 42, gap 8
    EXPECT_EQ(l.items[3].y, 228 + 104 + 16);     // alert 52, gap 8
    EXPECT_EQ(l.box.height, 348 + 128);          // marker without detail: 64
    EXPECT_EQ(l.items[0].width, 408);            // the HUD's minimum of 204
    EXPECT_EQ(l.box.width, 920 + pad);
}

TEST(Layout, GapsWidthsAndLimits) {
    FakeMeasure m;
    Frame night_only;
    // 200 bytes measure 2000, far beyond the limit that the next checks expect.
    night_only.night = Night{std::string("TAG"), std::string(200, 'x')};
    Layout l = layout_frame(night_only, 1.0, 0, m);
    ASSERT_EQ(l.items.size(), 1u);
    EXPECT_EQ(l.items[0].y, 0);
    EXPECT_EQ(l.box.height, 42);          // no gap above the first item
    EXPECT_EQ(l.items[0].width, 460);     // never wider than 460

    Frame long_hud;
    long_hud.hud = Hud{std::nullopt, std::string(60, 'S'), std::nullopt, "", std::nullopt};
    // The HUD is not bound by the 460 that holds the night item: 60 bytes measure 600, which gives
    // 686. Only the display's bounds, when given, cut it down.
    EXPECT_EQ(layout_frame(long_hud, 1.0, 0, m).items[0].width, 2 + 84 + 600);  // grows past 300

    Frame many;
    many.alerts.assign(5, alert());
    many.toasts = {toast(ToastKind::Other, 0, 1e9), toast(ToastKind::Marker, 0, 1e9), toast(ToastKind::Caller, 0, 1e9),
                   toast(ToastKind::Same, 0, 1e9), toast(ToastKind::Marker, 0, 1e9),
                   toast(ToastKind::Marker, 0, -5)};
    Layout lm = layout_frame(many, 1.0, 500, m);
    // Four of the five alerts and three toasts are kept. The toast of kind Other is skipped
    // without using up a place, the fifth marker falls to the limit, and the last one had died
    // before now.
    ASSERT_EQ(lm.items.size(), 7u);
    // An item's index points into the frame's own alerts or toasts, not into the items, so skipped
    // entries must still be counted.
    EXPECT_EQ(lm.items[3].index, 3u);
    EXPECT_EQ(lm.items[4].index, 1u);  // the "other" toast counts in the index only
    EXPECT_EQ(lm.items[6].index, 3u);
    EXPECT_EQ(lm.items[5].height, 72);
}

TEST(Layout, NothingToDraw) {
    FakeMeasure m;
    Frame f;
    // The marker dies at exactly 100, the now used below, so a toast is already gone at the moment
    // it dies.
    f.toasts = {toast(ToastKind::Marker, 0, 100), toast(ToastKind::Other, 0, 1e9)};
    Layout l = layout_frame(f, 1.0, 100, m);
    EXPECT_TRUE(l.items.empty());
    EXPECT_EQ(l.box.width, 0);
    EXPECT_EQ(l.box.height, 0);
    // With nothing to draw there is no pad, so the horizontal margin stays at the full offset.
    EXPECT_EQ(l.box.margin_x, 24);
    EXPECT_EQ(l.box.margin_y, 24);
    EXPECT_TRUE(std::holds_alternative<Idle>(next_deadline(f.toasts, 100)));
}

TEST(Layout, MarginsAndPad) {
    FakeMeasure m;
    Frame f;
    f.alerts = {alert()};
    struct Case {
        double offset;
        double scale;
        std::int32_t margin_x, margin_y, width;
    };
    // The pad is 8 or the offset, whichever is smaller, so the margin never turns negative: an
    // offset of 4 leaves margin 0 and width 460 + 4. Negative offsets count as 0 and NaN as the
    // default 24. At scale 2 the margin is (24 - 8) * 2 = 32.
    const Case cases[] = {
        {24, 1, 16, 24, 468}, {4, 1, 0, 4, 464}, {0, 1, 0, 0, 460}, {-10, 1, 0, 0, 460},
        {NAN, 1, 16, 24, 468}, {24, 2, 32, 48, 936},
        {1e300, 1, 88, 96, 468},  // held to the client's 96
    };
    for (const Case& c : cases) {
        f.offset = c.offset;
        Layout l = layout_frame(f, c.scale, 0, m);
        EXPECT_EQ(l.box.margin_x, c.margin_x) << c.offset;
        EXPECT_EQ(l.box.margin_y, c.margin_y) << c.offset;
        EXPECT_EQ(l.box.width, c.width) << c.offset;
    }
}

TEST(Layout, ToastFadeAndSlide) {
    FakeMeasure m;
    struct Case {
        double now;
        Anchor anchor;
        double alpha, slide;
    };
    const double born = 10000, dies = 20000;
    // Fading in takes 120 ms and fading out 180 ms, so born + 60 and dies - 90 both give half
    // opacity. Only the entrance slides, from 8 logical pixels, here 16, down to 0, and the sign
    // follows the anchor. A toast that is not born yet is still laid out, fully transparent and at
    // its starting offset.
    const Case cases[] = {
        {born, Anchor::BottomRight, 0, 16},      {born + 60, Anchor::BottomRight, 0.5, 8},
        {born + 120, Anchor::BottomRight, 1, 0}, {dies - 90, Anchor::BottomRight, 0.5, 0},
        {born + 60, Anchor::TopLeft, 0.5, -8},   {born - 500, Anchor::BottomRight, 0, 16},
    };
    for (const Case& c : cases) {
        Frame f;
        f.anchor = c.anchor;
        f.toasts = {toast(ToastKind::Marker, born, dies, std::string("d"))};
        Layout l = layout_frame(f, 2.0, c.now, m);
        ASSERT_EQ(l.items.size(), 1u) << c.now;
        EXPECT_DOUBLE_EQ(l.items[0].alpha, c.alpha) << c.now;
        EXPECT_DOUBLE_EQ(l.items[0].slide, c.slide) << c.now;
        EXPECT_EQ(l.items[0].height, 168);  // a marker with a detail: 84
    }
}

TEST(Deadline, AnimationBoundariesAndTimer) {
    const double now = 1e6;
    // 50 ms after birth lies inside the 120 ms fade-in, and 100 ms before death, on the next line,
    // inside the 180 ms fade-out. Both need continuous redrawing.
    EXPECT_TRUE(std::holds_alternative<Animating>(next_deadline({toast(ToastKind::Marker, now - 50, now + 5000)}, now)));
    EXPECT_TRUE(std::holds_alternative<Animating>(next_deadline({toast(ToastKind::Caller, now - 5000, now + 100)}, now)));
    std::vector<Toast> ahead = {toast(ToastKind::Marker, now + 500, now + 5000)};
    auto d = next_deadline(ahead, now);
    ASSERT_TRUE(std::holds_alternative<At>(d));
    EXPECT_EQ(std::get<At>(d).t, now + 500);
    // One millisecond after the fade-in ends nothing moves, so the next wake-up is the start of
    // the fade-out, 180 ms before death.
    auto later = next_deadline(ahead, now + 500 + 121);
    ASSERT_TRUE(std::holds_alternative<At>(later));
    EXPECT_EQ(std::get<At>(later).t, now + 5000 - 180);
    // A toast of another kind never keeps the overlay awake.
    EXPECT_TRUE(std::holds_alternative<Idle>(next_deadline({toast(ToastKind::Other, now - 50, now + 5000)}, now)));

    // Animation ticks every 16 ms. Other waits are rounded up, so the timer does not fire before
    // its deadline, and are held between 1 ms and one minute. The upper limit also keeps a huge
    // time such as 1e30 from overflowing the integer, and Idle sets no timer.
    EXPECT_EQ(timer_delay_ms(Animating{}, now), 16u);
    EXPECT_EQ(timer_delay_ms(At{now + 90000}, now), 60000u);
    EXPECT_EQ(timer_delay_ms(At{now + 0.2}, now), 1u);
    EXPECT_EQ(timer_delay_ms(At{now + 1500.5}, now), 1501u);
    EXPECT_EQ(timer_delay_ms(At{now + 1e30}, now), 60000u);
    EXPECT_EQ(timer_delay_ms(Idle{}, now), std::nullopt);
}

TEST(Surface, OnlyGrows) {
    // Each side grows on its own: 468x112 asked to hold 200x400 becomes 468x400, a size nobody
    // requested as such. Empty or negative requests still give at least 1x1.
    EXPECT_EQ(grown_surface(SurfaceSize{300, 52}, 468, 112), (SurfaceSize{468, 112}));
    EXPECT_EQ(grown_surface(SurfaceSize{468, 112}, 200, 400), (SurfaceSize{468, 400}));
    EXPECT_EQ(grown_surface(SurfaceSize{468, 400}, 300, 52), (SurfaceSize{468, 400}));
    EXPECT_EQ(grown_surface(std::nullopt, 0, -5), (SurfaceSize{1, 1}));
    EXPECT_EQ(grown_surface(std::nullopt, 300, 52), (SurfaceSize{300, 52}));
}

TEST(Layout, BoxesAreHeldToTheirDisplay) {
    FakeMeasure m;
    Frame f;
    f.scale = 1e9;
    // Each text measures a million logical pixels, so only the bounds passed to layout_frame can
    // keep the HUD within the display.
    f.hud = Hud{std::nullopt, std::string(100000, 'S'), std::nullopt, "0", std::string(100000, 'p')};
    f.alerts.assign(4, alert());
    double s = pixel_scale(768, 96, f.scale);
    EXPECT_DOUBLE_EQ(s, 2);
    Layout l = layout_frame(f, s, 0, m, ItemBounds{1366, 768});
    for (const auto& it : l.items) {
        EXPECT_LE(it.width, 1366);
        EXPECT_LE(it.height, 768);
    }
    EXPECT_EQ(l.items[0].width, 1366);
    // The bounds apply to the items, and the box may be wider by the pad, 8 * 2 = 16.
    EXPECT_LE(l.box.width, 1366 + 16);
    EXPECT_GT(l.box.height, 0);
}
