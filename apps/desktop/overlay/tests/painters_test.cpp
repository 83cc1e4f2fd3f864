/*
 * Checks the painters' arithmetic and colour choices without rendering real pixels. The tests fill
 * a Hud, Toast, Alert or Frame, paint it into a RecordingCanvas and compare the recorded
 * operations with expected positions, widths and colours. The numbers rest on the fake's text size
 * of 10 units per character and 20 in height, times the scale, unless a test sets its own widths.
 * Some checks index the operation list directly, so the order in which a painter draws is part of
 * what is tested.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "src/painters.hpp"
#include "tests/fakes.hpp"

using namespace lorvek::overlay;
using lorvek::overlay::testing::RecordingCanvas;

namespace {

// Compares the colour alone and ignores the palette entry's own alpha, so opacity has to be
// checked separately.
bool is(const Color& a, const PaletteColor& b) { return a == b.color; }

int count_ops(const RecordingCanvas& c, const std::string& what) {
    return static_cast<int>(std::count_if(c.ops.begin(), c.ops.end(), [&](const auto& o) { return o.what == what; }));
}

}  // namespace

TEST(FitText, KeepsFortyPercentOfTheRow) {
    RecordingCanvas canvas;
    PaintContext ctx{canvas, 1.0, 1.0};
    canvas.widths = {{"wide", 200}, {"mid", 150}, {"small", 50}};
    struct Case {
        const char* text;
        double width;
    };
    // The row is 400 wide with 300 taken and a gap of 20, which leaves 80. The limit is the larger
    // of that and 40 % of the row, 160, so 200 is cut to 160 while 150 and 50 keep their width.
    for (const Case& c : {Case{"wide", 160}, Case{"mid", 150}, Case{"small", 50}}) {
        auto b = fit_text(ctx, std::string(c.text), style::kAlertDetail, 400, 300, 20);
        ASSERT_TRUE(b) << c.text;
        EXPECT_DOUBLE_EQ(b->width, c.width) << c.text;
    }
    // Empty and absent text give no block even with nothing else in the row.
    EXPECT_FALSE(fit_text(ctx, std::string(), style::kAlertDetail, 400, 0, 20));
    EXPECT_FALSE(fit_text(ctx, std::nullopt, style::kAlertDetail, 400, 0, 20));
}

TEST(HudPainter, SeparatorOnlyWithAPresence) {
    for (bool with_presence : {false, true}) {
        RecordingCanvas canvas;
        PaintContext ctx{canvas, 2.0, 2.0};
        Hud hud;
        hud.state = "REC";
        hud.elapsed = "1:00";
        // An empty string still counts as a presence: the separator and a third text operation are
        // expected.
        if (with_presence) hud.presence = "";
        paint_hud(ctx, hud, 600, 104);
        // Panel: background plus four border strips; the separator is a fifth line-coloured rect.
        int line_rects = static_cast<int>(std::count_if(canvas.ops.begin(), canvas.ops.end(), [](const auto& o) {
            return o.what == "rect" && is(o.color, palette::kLine);
        }));
        EXPECT_EQ(line_rects, with_presence ? 5 : 4);
        EXPECT_EQ(count_ops(canvas, "text"), with_presence ? 3 : 2);
        // Searched from the end because the border strips share the colour and are drawn before
        // the separator.
        if (with_presence) {
            // state at hr + 48s, elapsed 18s after it, separator 18s after elapsed
            const auto& sep = *std::find_if(canvas.ops.rbegin(), canvas.ops.rend(), [](const auto& o) {
                return o.what == "rect" && is(o.color, palette::kLine);
            });
            // At scale 2 the border is 2, REC is 60 wide and 1:00 is 80 wide, so the sum is 310.
            EXPECT_DOUBLE_EQ(sep.x, std::round(2 + 96 + 60 + 36 + 80 + 36));
            EXPECT_DOUBLE_EQ(sep.h, 48);
            EXPECT_DOUBLE_EQ(sep.w, 2);
        }
    }
}

TEST(HudPainter, DotAndStateColours) {
    struct Case {
        const char* colour;
        PaletteColor expect;
    };
    // The same digits without the leading # are not accepted as a colour, and both the dot and the
    // state text fall back to the danger colour.
    for (const Case& c : {Case{"#C8FF00", palette::kAccent}, Case{"C8FF00", palette::kDanger}}) {
        RecordingCanvas canvas;
        PaintContext ctx{canvas, 1.0, 1.0};
        Hud hud;
        hud.state = "REC";
        hud.dot = c.colour;
        hud.state_color = c.colour;
        paint_hud(ctx, hud, 300, 52);
        const auto& dot = *std::find_if(canvas.ops.begin(), canvas.ops.end(), [](const auto& o) { return o.what == "circle"; });
        EXPECT_TRUE(is(dot.color, c.expect)) << c.colour;
        EXPECT_DOUBLE_EQ(dot.x, 25);
        EXPECT_DOUBLE_EQ(dot.w, 6);
        EXPECT_TRUE(is(canvas.find_text("REC")->color, c.expect)) << c.colour;
    }
}

TEST(MarkerPainter, CountTimeAndDetailPlacement) {
    RecordingCanvas canvas;
    PaintContext ctx{canvas, 2.0, 2.0};
    Toast t;
    t.title = "Pull";
    // The count is rounded to a whole number, so 2.6 is shown as 3.
    t.count = Count{2.6};
    t.time = "1:02";
    t.detail = "wipe at 30%";
    paint_toast(ctx, t, 920, 168);
    const auto* count = canvas.find_text("\u00D73");
    ASSERT_NE(count, nullptr);
    EXPECT_DOUBLE_EQ(count->x, 56 + 80 + 32);  // 28s + title + 16s
    EXPECT_TRUE(is(count->color, palette::kAccent));
    const auto* time = canvas.find_text("1:02");
    EXPECT_DOUBLE_EQ(time->x + time->w, 920 - 40);  // right-aligned at w − 20s
    EXPECT_TRUE(is(time->color, palette::kAccent));
    const auto* detail = canvas.find_text("wipe");
    // Row and detail sit together in the middle: top = (168 − (40 + 4 + 40)) / 2 = 42.
    EXPECT_DOUBLE_EQ(canvas.find_text("Pull")->y, 42);
    EXPECT_DOUBLE_EQ(detail->y, 42 + 40 + 4);
    EXPECT_TRUE(is(detail->color, palette::kInkDim));
    // The tick: 8 wide, the full height, default ink dim.
    EXPECT_DOUBLE_EQ(canvas.ops[1].w, 16);
    EXPECT_TRUE(is(canvas.ops[1].color, palette::kInkDim));
}

TEST(MarkerPainter, TitleAloneIsCentred) {
    RecordingCanvas canvas;
    PaintContext ctx{canvas, 1.0, 1.0};
    Toast t;
    t.title = "Solo";
    // A detail of spaces counts as none, so the title is centred by itself: half of 64 less half
    // the text height puts its top at 22.
    t.detail = "   ";
    paint_toast(ctx, t, 460, 64);
    EXPECT_EQ(count_ops(canvas, "text"), 1);
    EXPECT_DOUBLE_EQ(canvas.find_text("Solo")->y, 32 - 10);
}

TEST(CallerPainter, InkOnAccent) {
    RecordingCanvas canvas;
    PaintContext ctx{canvas, 1.0, 1.0};
    Toast t;
    t.kind = ToastKind::Caller;
    t.index = "2";
    t.title = "Tank swap";
    t.time = "0:45";
    t.detail = "ignored";
    paint_toast(ctx, t, 460, 72);
    EXPECT_TRUE(is(canvas.ops[0].color, palette::kAccent));
    EXPECT_EQ(canvas.ops[0].alpha, 1);
    const auto* index = canvas.find_text("2");
    const auto* title = canvas.find_text("Tank");
    const auto* time = canvas.find_text("0:45");
    EXPECT_TRUE(is(index->color, palette::kInkOnAccent));
    EXPECT_DOUBLE_EQ(index->x, 20);
    // The one-character index is 10 wide and a gap of 20 follows it, so the title starts at 50.
    EXPECT_DOUBLE_EQ(title->x, 20 + 10 + 20);
    EXPECT_TRUE(is(title->color, palette::kInkOnAccent));
    EXPECT_DOUBLE_EQ(time->x + time->w, 440);
    EXPECT_DOUBLE_EQ(time->alpha, 0.72);
    EXPECT_EQ(canvas.find_text("ignored"), nullptr);
}

TEST(AlertPainter, LongTitleGivesWayToDetail) {
    RecordingCanvas canvas;
    PaintContext ctx{canvas, 1.0, 1.0};
    Alert a;
    // 80 characters would need 800, but the row runs from 31 to 442. The detail takes 50 and the
    // gap 16, which leaves 345 for the title.
    a.title = std::string(80, 'T');
    a.detail = "short";
    paint_alert(ctx, a, 460, 52);
    const auto* detail = canvas.find_text("short");
    const auto* title = canvas.find_text("TTT");
    EXPECT_DOUBLE_EQ(detail->w, 50);  // kept whole
    EXPECT_DOUBLE_EQ(detail->x, 442 - 50);
    EXPECT_DOUBLE_EQ(title->x, 31);
    EXPECT_DOUBLE_EQ(title->w, 442 - 31 - 50 - 16);  // cut to what remains
    EXPECT_TRUE(title->text.ends_with("\u2026"));

    RecordingCanvas c2;
    PaintContext ctx2{c2, 1.0, 1.0};
    a.title = "Hi";
    a.detail = std::string(100, 'd');
    paint_alert(ctx2, a, 460, 52);
    // The title takes 20 and the gap 16 of the 411 available, leaving 375. That beats the 40 %
    // floor of 164.4, so the detail is cut to 375.
    EXPECT_DOUBLE_EQ(c2.find_text("ddd")->w, std::max(411.0 - 20 - 16, 0.4 * 411));
}

TEST(PaintLayout, LayersOnlyForPartlyTransparentItems) {
    RecordingCanvas canvas;
    Frame f;
    Toast a, b, c;
    a.title = b.title = c.title = "x";
    f.toasts = {a, b, c};
    Layout l;
    // The first item is opaque and needs no layer, the second gets the one push and pop, the third
    // is invisible, and the last points at alert 7 in a frame without alerts.
    l.items = {{ItemKind::Toast, 0, 1.0, 0, 0, 0, 460, 64}, {ItemKind::Toast, 1, 0.5, 4, 0, 72, 460, 64},
               {ItemKind::Toast, 2, 0.0, 8, 0, 144, 460, 64}, {ItemKind::Alert, 7, 1.0, 0, 0, 0, 460, 52}};
    paint_layout(canvas, f, l);
    EXPECT_EQ(count_ops(canvas, "push"), 1);
    EXPECT_EQ(count_ops(canvas, "pop"), 1);
    EXPECT_EQ(count_ops(canvas, "text"), 2);  // alpha 0 and an out-of-range index draw nothing
    auto push = std::find_if(canvas.ops.begin(), canvas.ops.end(), [](const auto& o) { return o.what == "push"; });
    EXPECT_DOUBLE_EQ(push->alpha, 0.5);
}
