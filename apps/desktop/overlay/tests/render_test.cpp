/*
 * Renders frames through the real Renderer with the shipped fonts and checks the resulting pixels,
 * along with the font loading and text measuring beneath it. frame_of builds a frame with one
 * item, render lays it out at a fixed time and paints it, and the tests then probe single pixels
 * or scan bands for ink. The same Renderer is passed to the layout and then does the painting. The
 * golden tests at the end compare whole stacks with stored PNGs.
 */
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "render/renderer.hpp"
#include "src/layout.hpp"
#include "src/painters.hpp"
#include "support/sessions.hpp"
#include "tests/render_support.hpp"

using namespace lorvek::overlay;
using namespace lorvek::overlay::testing;
namespace fs = std::filesystem;

namespace {

struct Collect {
    std::vector<std::string> lines;
    // The callback holds a pointer to this object, so the Collect must outlive whatever calls it.
    Reporter reporter() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

// A failed creation is recorded as a test failure and gives a null pointer. Any message while
// loading also fails the test, since a missing font would change the widths and pixels that the
// other tests expect.
std::unique_ptr<Renderer> pinned_renderer() {
    Collect quiet;
    auto r = Renderer::create(std::string(LORVEK_OVERLAY_FONTS), quiet.reporter(), FontScope::FolderOnly);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_TRUE(quiet.lines.empty());
    return r ? std::move(*r) : nullptr;
}

// A fixed time keeps toast ages, and with them fades and slides, the same from run to run.
constexpr double kNow = 1.7e12;

// Fills just the part of the frame that belongs to the given kind; toast_kind matters for toasts
// alone.
Frame frame_of(ItemKind kind, ToastKind toast_kind = ToastKind::Marker) {
    Frame f;
    switch (kind) {
        case ItemKind::Hud: f.hud = Hud{std::nullopt, "REC", std::nullopt, "00:42:17", std::string("6/8")}; break;
        case ItemKind::Night: f.night = Night{std::string("P3"), "Savage night, second week"}; break;
        case ItemKind::Alert: {
            Alert a;
            a.title = "Disk nearly full";
            a.detail = "2 GB left";
            f.alerts = {a};
            break;
        }
        case ItemKind::Toast: {
            Toast t;
            t.kind = toast_kind;
            // With 10000 on either side of kNow the toast is well past its fade-in and far from
            // its end, so it is drawn at full opacity.
            t.born = kNow - 10000;
            t.dies = kNow + 10000;
            t.title = toast_kind == ToastKind::Caller ? "Tank swap" : "Pull 12";
            t.count = Count{3.0};
            t.time = "04:31";
            t.detail = "wipe at 12%";
            t.index = "2";
            f.toasts = {t};
            break;
        }
    }
    return f;
}

// The layout must come from the same frame that is painted, since its items refer to the frame's
// lists by index.
SurfaceView render(Renderer& r, const Frame& f, double scale, double now = kNow) {
    Layout l = layout_frame(f, scale, now, r);
    auto v = r.paint(f, l);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return *v;
}

// True when any pixel of the column range [x0, x1) of row band [y0, y1) differs from `background`.
bool ink_in(const SurfaceView& v, int x0, int x1, int y0, int y1, Pixel background) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (!near(pixel_at(v, x, y), background, 2)) return true;
    return false;
}

}  // namespace

TEST(Fonts, FolderRulesAndMessages) {
    lorvek::testing::TempDir dir;
    const fs::path src = LORVEK_OVERLAY_FONTS;
    {
        // Giving no folder is a normal case and stays silent, unlike a folder that cannot be read.
        Collect c;
        EXPECT_EQ(load_font_collection(std::nullopt, FontScope::FolderOnly, c.reporter()), nullptr);
        EXPECT_TRUE(c.lines.empty());
    }
    {
        Collect c;
        std::string missing = dir.path() + "/nope";
        EXPECT_EQ(load_font_collection(missing, FontScope::FolderOnly, c.reporter()), nullptr);
        ASSERT_EQ(c.lines.size(), 1u);
        // Just the start is compared, because the reason after the colon may be worded differently
        // from system to system.
        EXPECT_TRUE(c.lines[0].starts_with("cannot read " + missing + ": ")) << c.lines[0];
    }
    {
        Collect c;
        fs::create_directory(dir.path() + "/otf");
        // An .otf file does not count here, so the folder is reported as holding no fonts.
        std::ofstream(dir.path() + "/otf/a.otf") << "x";
        EXPECT_EQ(load_font_collection(dir.path() + "/otf", FontScope::FolderOnly, c.reporter()), nullptr);
        EXPECT_EQ(c.lines, (std::vector<std::string>{"no .ttf in " + dir.path() + "/otf \u2014 drawing with fallbacks"}));
    }
    {
        Collect c;
        const std::string d = dir.path() + "/mixed";
        fs::create_directory(d);
        // The extension is matched without regard to case, so b.TTF loads, while c.txt is left out
        // although its content is a valid font. The broken bad.ttf costs one message and does not
        // stop the other two from loading.
        fs::copy_file(src / "JetBrainsMono-Bold.ttf", d + "/b.TTF");
        fs::copy_file(src / "JetBrainsMono-Regular.ttf", d + "/A.ttf");
        fs::copy_file(src / "JetBrainsMono-Regular.ttf", d + "/c.txt");
        std::ofstream(d + "/bad.ttf") << "not a font";
        FcConfig* cfg = load_font_collection(d, FontScope::FolderOnly, c.reporter());
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(c.lines, (std::vector<std::string>{d + "/bad.ttf is not a font: FreeType cannot read it"}));
        FcFontSet* set = FcConfigGetFonts(cfg, FcSetApplication);
        ASSERT_EQ(set->nfont, 2);
        // The files are taken in name order: A.ttf comes first although b.TTF was copied before
        // it.
        FcChar8* file = nullptr;
        ASSERT_EQ(FcPatternGetString(set->fonts[0], FC_FILE, 0, &file), FcResultMatch);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(file)).ends_with("/A.ttf"));
        // Only one of the two families: the faces do not resolve.
        EXPECT_FALSE(faces_resolve(cfg));
        // A pattern that carries just a family name is enough, so faces_resolve goes by names and
        // not by font files. The set belongs to cfg and takes over the pattern, which is why there
        // is no separate release for it.
        FcPattern* other = FcPatternCreate();
        FcPatternAddString(other, FC_FAMILY, reinterpret_cast<const FcChar8*>(kCondensedFamily));
        FcFontSetAdd(set, other);
        EXPECT_TRUE(faces_resolve(cfg));
        FcConfigDestroy(cfg);
    }
    EXPECT_FALSE(faces_resolve(nullptr));

    // The shipped set: both families, the condensed face unwrapped from the web package's WOFF.
    Collect shipped;
    FcConfig* cfg = load_font_collection(src.string(), FontScope::FolderOnly, shipped.reporter());
    ASSERT_NE(cfg, nullptr);
    EXPECT_TRUE(shipped.lines.empty());
    EXPECT_TRUE(faces_resolve(cfg));
    FcFontSet* set = FcConfigGetFonts(cfg, FcSetApplication);
    int condensed = 0;
    // Counts the faces that list the condensed family and come from the expected file. The strings
    // fontconfig hands out belong to their pattern and are not freed here.
    for (int i = 0; i < set->nfont; ++i) {
        FcChar8* family = nullptr;
        FcChar8* file = nullptr;
        bool named = false;  // a face lists its typographic family among its names
        for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
            named = named || std::string(reinterpret_cast<char*>(family)) == kCondensedFamily;
        if (named && FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
            condensed += std::string(reinterpret_cast<char*>(file)).ends_with("/BarlowCondensed-Bold.ttf");
    }
    EXPECT_EQ(condensed, 1);
    FcConfigDestroy(cfg);
}

TEST(Text, TrackingAddsItsSpaceAfterEachCharacter) {
    auto r = pinned_renderer();
    TextStyle untracked = style::kNightTag;
    untracked.tracking = 0;
    auto plain = r->text_block("ABCDE", untracked, 2.0, std::nullopt);
    auto tracked = r->text_block("ABCDE", style::kNightTag, 2.0, std::nullopt);
    ASSERT_TRUE(plain && tracked);
    // Five characters get five spaces, the last one included: 5 × 3.92 = 19.6 at scale 2. Spacing
    // only the gaps between them would give 4 × 3.92.
    EXPECT_NEAR(tracked->width - plain->width, 5 * 3.92, 0.01);
    EXPECT_DOUBLE_EQ(tracked->height, plain->height);
    // Space reserved with measure has to fit the block drawn later, so the two must give the same
    // width.
    EXPECT_DOUBLE_EQ(r->measure("ABCDE", style::kNightTag, 2.0), tracked->width);
}

TEST(Text, EllipsisCutsToTheLimit) {
    auto r = pinned_renderer();
    const std::string text = "A title much longer than its row could ever hold";
    auto whole = r->text_block(text, style::kNightTitle, 1.0, std::nullopt);
    for (const TextStyle& s : {style::kNightTitle, style::kCallerTitle}) {
        auto cut = r->text_block(text, s, 1.0, 120.0);
        ASSERT_TRUE(cut);
        EXPECT_LE(cut->width, 120.0);
        // The lower bound catches a cut that throws away more text than it must.
        EXPECT_GT(cut->width, 90.0);
    }
    EXPECT_GT(whole->width, 300);
    // Nothing fits: nothing is drawn rather than ink past the limit.
    EXPECT_EQ(r->text_block(text, style::kNightTitle, 1.0, 1.0)->width, 0);
    // A text that fits is left alone.
    EXPECT_DOUBLE_EQ(r->text_block(text, style::kNightTitle, 1.0, 1000.0)->width, whole->width);
}

TEST(Render, HudPanelBorderAndDot) {
    auto r = pinned_renderer();
    // Scale 2.5 exercises the rounding: the border is floor(2.5) = 2 pixels wide there and 1 pixel
    // at scale 1.
    for (double scale : {1.0, 2.5}) {
        Frame f = frame_of(ItemKind::Hud);
        f.hud->dot = "#C8FF00";
        SurfaceView v = render(*r, f, scale);
        const int hair = static_cast<int>(std::max(std::floor(scale), 1.0));
        // Bottom-right: the HUD box spans [0, w) and the pad lies to its right, toward the screen edge.
        const int w = v.width - px(8, scale), h = v.height;
        const Pixel line = premultiplied(palette::kLine.color, 1);
        const Pixel panel = premultiplied(palette::kPanel.color, palette::kPanel.alpha);
        for (int k = 0; k < hair; ++k) {
            EXPECT_TRUE(near(pixel_at(v, w / 2, k), line)) << scale << " row " << k << " " << pixel_at(v, w / 2, k);
            EXPECT_TRUE(near(pixel_at(v, k, h / 3), line)) << scale;
            EXPECT_TRUE(near(pixel_at(v, w - 1 - k, h / 3), line)) << scale;
        }
        EXPECT_TRUE(near(pixel_at(v, w / 2, hair), panel)) << scale << " " << pixel_at(v, w / 2, hair);
        EXPECT_TRUE(near(pixel_at(v, w - hair - 2, h / 4), panel)) << scale;
        // The dot's centre in the frame's colour.
        const int dx = static_cast<int>(hair + 24 * scale), dy = h / 2;
        // The border plus 24 scaled units puts the centre at column 25 for scale 1 and 62 for
        // scale 2.5.
        EXPECT_TRUE(near(pixel_at(v, dx, dy), premultiplied(palette::kAccent.color, 1))) << pixel_at(v, dx, dy);
        // The pad beside the box stays transparent.
        EXPECT_EQ(pixel_at(v, v.width - 1, h / 2).a, 0);
        write_png(v, artifacts_dir() + "/hud_x" + std::to_string(static_cast<int>(scale * 10)) + ".png");
    }
}

TEST(Render, NightTitleInkStaysInsideItsLimit) {
    auto r = pinned_renderer();
    Frame f = frame_of(ItemKind::Night);
    f.night->title = std::string(200, 'W');
    SurfaceView v = render(*r, f, 1.0);
    const int w = 460;
    const Pixel panel = premultiplied(palette::kPanel.color, palette::kPanel.alpha);
    // The title's limit is column 442, which is 18 short of the box's edge. The second scan ends
    // before column 459, so the right border is not taken for ink.
    EXPECT_TRUE(ink_in(v, 300, w - 18, 4, 38, panel));         // the title reaches its limit…
    EXPECT_FALSE(ink_in(v, w - 17, w - 1, 1, 41, panel));      // …and no further
    write_png(v, artifacts_dir() + "/night_long.png");
}

TEST(Render, EveryElementKind) {
    auto r = pinned_renderer();
    struct Case {
        const char* name;
        Frame frame;
        Pixel probe;
        int x, y;
    };
    // The probe points sit on a feature that marks the kind: the alert's bar, the marker's tick,
    // the caller's accent fill and the accent colour on the top row of Same.
    const Case cases[] = {
        {"alert", frame_of(ItemKind::Alert), premultiplied(palette::kDanger.color, 1), 6, 26},
        {"marker", frame_of(ItemKind::Toast, ToastKind::Marker), premultiplied(palette::kInkDim.color, 1), 3, 40},
        {"caller", frame_of(ItemKind::Toast, ToastKind::Caller), premultiplied(palette::kAccent.color, 1), 455, 3},
        {"same", frame_of(ItemKind::Toast, ToastKind::Same), premultiplied(palette::kAccent.color, 1), 200, 0},
    };
    for (const Case& c : cases) {
        // The reference colour for the text scan below is read from the render itself at (20, 5),
        // so one check suits the differing backgrounds.
        SurfaceView v = render(*r, c.frame, 1.0);
        EXPECT_TRUE(near(pixel_at(v, c.x, c.y), c.probe)) << c.name << " " << pixel_at(v, c.x, c.y);
        // Some text was drawn in the middle of the box.
        EXPECT_TRUE(ink_in(v, 30, 400, 10, v.height - 10, pixel_at(v, 20, 5))) << c.name;
        write_png(v, artifacts_dir() + "/" + c.name + ".png");
    }
}

TEST(Render, AnOpacityLayerBlendsOnce) {
    auto r = pinned_renderer();
    Frame f = frame_of(ItemKind::Toast, ToastKind::Marker);
    f.toasts[0].born = kNow - 60;  // half-way through the fade-in
    f.toasts[0].tick = "#FF0000";
    f.anchor = Anchor::TopLeft;   // the slide then moves left, so the tick stays inside the window
    Layout l = layout_frame(f, 1.0, kNow, *r);
    ASSERT_EQ(l.items.size(), 1u);
    ASSERT_DOUBLE_EQ(l.items[0].alpha, 0.5);
    auto v = r->paint(f, l);
    ASSERT_TRUE(v);
    // The tick covers the card inside the layer: pure tick colour at half opacity, not a mix of both.
    const int tx = l.items[0].x + static_cast<int>(l.items[0].slide) + 4;
    // The probe follows the slide and lands 4 pixels into the tick, which is 8 wide at scale 1.
    EXPECT_TRUE(near(pixel_at(*v, tx, 30), premultiplied(Color{1, 0, 0}, 0.5))) << pixel_at(*v, tx, 30);
    // The card alone: its own alpha times the layer's.
    EXPECT_TRUE(near(pixel_at(*v, 440, 4), premultiplied(palette::kCard.color, 0.94 * 0.5))) << pixel_at(*v, 440, 4);
}

// The three renders must share one renderer and keep their order: a small frame sets the first
// size, a taller stack forces growth, and the small frame again shows that the larger surface is
// kept.
TEST(Render, SurfaceGrowsAndKeepsItsSize) {
    auto r = pinned_renderer();
    Frame hud = frame_of(ItemKind::Hud);
    render(*r, hud, 1.0);
    SurfaceSize first = *r->surface_size();
    Frame stack = hud;
    stack.alerts.assign(4, frame_of(ItemKind::Alert).alerts[0]);
    render(*r, stack, 1.0);
    SurfaceSize grown = *r->surface_size();
    EXPECT_GT(grown.height, first.height);
    SurfaceView again = render(*r, hud, 1.0);
    EXPECT_EQ(*r->surface_size(), grown);  // never shrinks
    EXPECT_EQ(again.height, 52);           // only the HUD's area is handed over
}

namespace {

// Compares a render with its golden PNG. Fonts are pinned, so only antialiasing noise may differ:
// at most 0.5 % of the pixels by more than 24 in a channel. On failure the render and a diff image
// (red where they differ) are written next to the other artifacts. LORVEK_UPDATE_GOLDENS=1 rewrites
// the golden instead.
void expect_matches_golden(const SurfaceView& v, const std::string& name) {
    const std::string golden = std::string(LORVEK_OVERLAY_GOLDENS) + "/" + name + ".png";
    // The variable's presence is what counts, whatever its value, and in this mode nothing is
    // compared.
    if (std::getenv("LORVEK_UPDATE_GOLDENS")) {
        fs::create_directories(LORVEK_OVERLAY_GOLDENS);
        ASSERT_TRUE(write_png(v, golden));
        return;
    }
    // Cairo returns a surface in an error state instead of null when the file cannot be read, so
    // the status is checked before its size or pixels are used.
    cairo_surface_t* g = cairo_image_surface_create_from_png(golden.c_str());
    ASSERT_EQ(cairo_surface_status(g), CAIRO_STATUS_SUCCESS) << "missing golden " << golden;
    const int gw = cairo_image_surface_get_width(g), gh = cairo_image_surface_get_height(g);
    // The sizes must match before the loop, which walks both images by the golden's width and
    // height. A failed ASSERT leaves this function but not the test that called it.
    ASSERT_EQ(gw, v.width) << name;
    ASSERT_EQ(gh, v.height) << name;
    // The view borrows the golden's pixels, so g has to stay alive until the comparison is done.
    SurfaceView gv{cairo_image_surface_get_data(g), cairo_image_surface_get_stride(g), gw, gh, gw, gh};
    cairo_surface_t* diff = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gw, gh);
    auto* d = cairo_image_surface_get_data(diff);
    const int ds = cairo_image_surface_get_stride(diff);
    long bad = 0;
    for (int y = 0; y < gh; ++y) {
        for (int x = 0; x < gw; ++x) {
            // A pixel counts once however many channels differ. Both sides are premultiplied,
            // since cairo restores that form when it loads a PNG.
            const bool differs = !near(pixel_at(v, x, y), pixel_at(gv, x, y), 24);
            bad += differs;
            *reinterpret_cast<std::uint32_t*>(d + y * ds + x * 4) = differs ? 0xFFFF0000u : 0xFF202020u;
        }
    }
    // Cairo has to be told about pixels written directly into its memory before it uses the
    // surface again.
    cairo_surface_mark_dirty(diff);
    // Integer division rounds the allowance down: an image of 460 × 300 has 138000 pixels, of
    // which 690 may differ.
    const long allowed = static_cast<long>(gw) * gh / 200;
    if (bad > allowed) {
        write_png(v, artifacts_dir() + "/" + name + ".actual.png");
        cairo_surface_write_to_png(diff, (artifacts_dir() + "/" + name + ".diff.png").c_str());
    }
    EXPECT_LE(bad, allowed) << name << ": " << bad << " pixels differ; see " << artifacts_dir();
    cairo_surface_destroy(diff);
    cairo_surface_destroy(g);
}

// Seven items in one frame: the HUD, the night, two alerts and three toasts. The second alert has
// no detail and sets its own bar colour, so both forms are covered. Keep the toast order, because
// a test below edits index 1 and expects the caller there.
Frame full_stack() {
    Frame f = frame_of(ItemKind::Hud);
    f.night = frame_of(ItemKind::Night).night;
    Alert a = frame_of(ItemKind::Alert).alerts[0];
    Alert b = a;
    b.title = "Microphone muted";
    b.detail.reset();
    b.bar = "#C8FF00";
    f.alerts = {a, b};
    for (ToastKind k : {ToastKind::Marker, ToastKind::Caller, ToastKind::Same})
        f.toasts.push_back(frame_of(ItemKind::Toast, k).toasts[0]);
    return f;
}

}  // namespace

TEST(Golden, FullStackAtScaleOne) {
    auto r = pinned_renderer();
    expect_matches_golden(render(*r, full_stack(), 1.0), "stack_x1");
}

// Covers what the first golden leaves out: another anchor, doubled sizes and a caller title that
// has to be cut to leave room for its time.
TEST(Golden, TopLeftStackAtScaleTwo) {
    auto r = pinned_renderer();
    Frame f = full_stack();
    f.anchor = Anchor::TopLeft;
    f.toasts[1].title = "A caller title that is far too long to fit beside its time";
    expect_matches_golden(render(*r, f, 2.0), "stack_topleft_x2");
}
