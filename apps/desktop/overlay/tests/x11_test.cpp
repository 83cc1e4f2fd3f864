// The real program under a private Xvfb: window, pixels, click-through, probe and exit statuses.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "render/renderer.hpp"
#include "src/frame.hpp"
#include "src/layout.hpp"
#include "support/sessions.hpp"
#include "tests/child.hpp"
#include "tests/render_support.hpp"
#include "x11/x11_overlay.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

using namespace lorvek::overlay;
using namespace lorvek::overlay::testing;
using lorvek::testing::TempDir;
using lorvek::testing::XvfbSession;

namespace {

// Every test here starts its own Xvfb at this size, and the expected coordinates below are worked
// out from it.
constexpr int kScreenW = 1280, kScreenH = 720;

// This line is both sent to the child and parsed in the test, so the expected layout and pixels
// come from the same data as the window on screen. The bottom-right anchor is what the edge checks
// in the first test rely on.
const std::string kFrameLine =
    R"({"v":1,"anchor":"bottom-right","hud":{"state":"REC","elapsed":"00:42:17","presence":"6/8"},)"
    R"("night":{"tag":"P3","title":"Savage night"},"alerts":[{"title":"Disk nearly full","detail":"2 GB left"}]})";

// The overlay's window: a child of the root named "Lorvek overlay".
Window find_overlay(Display* dpy) {
    // Xlib allocates the child list, so it has to be freed even when nothing matched. A result of
    // 0 means that no child of the root has the title, which callers treat as "not there yet".
    Window root_ret, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            // A window without a name makes XFetchName fail and is skipped. The name is copied
            // into a std::string for the comparison and then freed.
            if (XFetchName(dpy, children[i], &name) && name) {
                if (std::string(name) == kWindowTitle) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    return found;
}

// Waits (bounded) until the overlay window exists and its map state is `state`.
Window wait_for_overlay(Display* dpy, int state, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The window appears some time after the child starts, so its state is polled every 20 ms on a
    // steady clock. A window in the wrong map state counts as not found yet, and 0 comes back once
    // the time is up.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Window w = find_overlay(dpy)) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, w, &a) && a.map_state == state) return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// The folder is the one given to the child with --fonts. With other faces the text would measure
// differently, and both the geometry and the pixel comparison would fail. Messages are dropped,
// and a failure gives null for the caller to check.
std::unique_ptr<Renderer> same_fonts_as_the_program() {
    auto r = Renderer::create(std::string(LORVEK_OVERLAY_FONTS), [](const std::string&) {});
    return r ? std::move(*r) : nullptr;
}

// std::get throws if the line did not parse into a Frame, so a broken test line fails the test
// instead of giving an empty frame.
Frame parse(const std::string& line) { return std::get<Frame>(parse_frame_line(line)); }

}  // namespace

// Runs one child through a whole session: first frame, geometry, pixels, a click, a bad line,
// hide, show again and end of input. The steps share `win`, `a` and `want`, so their order
// matters.
TEST(OverlayProgram, DrawsClickThroughWindowFromFramesOnStdin) {
    XvfbSession xvfb(kScreenW, kScreenH);
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);

    // A plain window beneath the overlay that listens for clicks.
    Window below = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kScreenW, kScreenH, 0, 0, 0);
    XSelectInput(dpy, below, ButtonPressMask);
    XMapWindow(dpy, below);
    // The window must exist on the server before the child starts. A new window is stacked on top
    // of its siblings, so the overlay then lands above this one.
    XSync(dpy, False);

    TempDir dir;
    OverlayChild child({"--fonts", LORVEK_OVERLAY_FONTS}, dir.path());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send(kFrameLine));
    Window win = wait_for_overlay(dpy, IsViewable);
    ASSERT_NE(win, 0u) << child.err();

    // Geometry: what the layout pass gives for this display.
    auto renderer = same_fonts_as_the_program();
    ASSERT_TRUE(renderer);
    Frame frame = parse(kFrameLine);
    MonitorInfo screen;
    screen.width = kScreenW;
    screen.height = kScreenH;
    // The layout is repeated here with the test's own screen size and 96 dpi, the same inputs the
    // program should find on this display.
    const double scale = pixel_scale(kScreenH, 96, frame.scale);
    Layout layout = layout_frame(frame, scale, system_now_ms(), *renderer, ItemBounds{kScreenW, kScreenH});
    Placement want = placement_for(screen, layout.box);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &a));
    EXPECT_EQ(a.depth, 32);
    EXPECT_TRUE(a.override_redirect);
    EXPECT_EQ((std::array{a.x, a.y, a.width, a.height}), (std::array{want.x, want.y, want.width, want.height}));
    // Across, 1280 - 24 + 8 = 1264, because the window is wider than its boxes by the pad. Down,
    // no pad is added, so the window ends at 720 - 24 = 696.
    EXPECT_EQ(want.x + want.width, kScreenW - 16);  // the boxes end 24 px from the edge; the pad is 8
    EXPECT_EQ(want.y + want.height, kScreenH - 24);

    // Click-through: the input shape is empty.
    int count = -1, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, win, ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0);
    if (rects) XFree(rects);

    // The window's pixels are exactly the off-screen render of the same frame.
    auto view = renderer->paint(frame, layout);
    ASSERT_TRUE(view);
    // The picture reaches the window right after the map, on the program's own connection: allow it
    // a moment.
    long differing = -1, painted = 0;
    const auto paint_bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int attempt = 0; differing != 0 && (attempt == 0 || std::chrono::steady_clock::now() < paint_bound); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        XImage* img = XGetImage(dpy, win, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        // Both counts start afresh on each attempt, so the checks after the loop describe only the
        // last image read.
        differing = painted = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                std::uint32_t on_screen = static_cast<std::uint32_t>(XGetPixel(img, x, y));
                Pixel p = pixel_at(*view, x, y);
                // Packs the rendered pixel as alpha, red, green, blue from the top byte down, the
                // layout of the 32-bit window's pixels. Alpha is widened to unsigned first, since
                // an int would overflow on 128 or more shifted by 24.
                std::uint32_t off_screen = (std::uint32_t(p.a) << 24) | (p.r << 16) | (p.g << 8) | p.b;
                differing += on_screen != off_screen;
                painted += (on_screen >> 24) != 0;
            }
        XDestroyImage(img);
    }
    EXPECT_EQ(differing, 0);
    // Two fully transparent images would also match, so more than half of the pixels must have
    // some alpha.
    EXPECT_GT(painted, a.width * a.height / 2);

    // The overlay is above the listening window, so a click that reaches it went through the overlay.
    {
        Window r, p, *kids = nullptr;
        unsigned n = 0;
        // XQueryTree lists children from the bottom of the stack to the top, so a larger index
        // lies higher. An index left at -1 means the window was not in the list, and the two
        // checks below then fail.
        ASSERT_TRUE(XQueryTree(dpy, DefaultRootWindow(dpy), &r, &p, &kids, &n));
        int below_at = -1, overlay_at = -1;
        for (unsigned i = 0; i < n; ++i) {
            if (kids[i] == below) below_at = static_cast<int>(i);
            if (kids[i] == win) overlay_at = static_cast<int>(i);
        }
        if (kids) XFree(kids);
        EXPECT_GT(overlay_at, below_at);
        EXPECT_GE(below_at, 0);
    }

    // An XTest click in the middle of the overlay reaches the window beneath.
    const int cx = a.x + a.width / 2, cy = a.y + a.height / 2;
    // XTest input takes the server's normal route for pointer events, so the input shape decides
    // which window gets it. The motion comes first because the button acts wherever the pointer
    // is.
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), cx, cy, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XSync(dpy, False);
    bool clicked = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!clicked && std::chrono::steady_clock::now() < deadline) {
        XEvent e;
        // XCheckWindowEvent does not block, hence the short sleep between tries. The listening
        // window sits at 0,0 with no border, so its event coordinates equal the root coordinates
        // cx and cy.
        if (XCheckWindowEvent(dpy, below, ButtonPressMask, &e)) clicked = e.xbutton.x == cx && e.xbutton.y == cy;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(clicked);

    // A bad line is reported and the last good frame stays up.
    ASSERT_TRUE(child.send(R"({"toasts":[],"toasts":[]})"));
    // An empty frame hides the window; the next one shows it again at the same place.
    ASSERT_TRUE(child.send("{}"));
    // Waiting for the unmapped state matters: without it the next check could see the window still
    // up from before and pass without any hide.
    EXPECT_NE(wait_for_overlay(dpy, IsUnmapped), 0u);
    ASSERT_TRUE(child.send(kFrameLine));
    ASSERT_NE(wait_for_overlay(dpy, IsViewable), 0u);
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &a));
    EXPECT_EQ((std::array{a.x, a.y}), (std::array{want.x, want.y}));

    // End of input ends the program with status 0.
    child.close_input();
    // The child has ended before its error output is read, so the counts below are final.
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.err();
    // Each warning must come exactly once for the run, although several frames were drawn.
    EXPECT_EQ(count_of(err, std::string("lorvek-overlay: ") + kCaptureWarning + "\n"), 1) << err;
    EXPECT_EQ(count_of(err, std::string("lorvek-overlay: ") + kNoCompositorWarning + "\n"), 1) << err;
    // Column 21 is the closing quote of the second "toasts": the key starts at column 14 and takes
    // eight characters with its quotes.
    EXPECT_EQ(count_of(err, "lorvek-overlay: duplicate field `toasts` at line 1 column 21\n"), 1) << err;
    EXPECT_TRUE(child.out().empty());
    XCloseDisplay(dpy);
}

// Checks that the window is made unmapped before any input comes, and that a line of blanks
// followed by end of input still gives status 0.
TEST(OverlayProgram, EndOfInputWithoutAFrameNeverShowsTheWindow) {
    XvfbSession xvfb(kScreenW, kScreenH);
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    TempDir dir;
    OverlayChild child({}, dir.path());
    Window win = wait_for_overlay(dpy, IsUnmapped);
    EXPECT_NE(win, 0u);
    ASSERT_TRUE(child.send("   "));
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    XCloseDisplay(dpy);
}

// The probe needs no input and ends by itself, so the test waits for the exit first and then reads
// the output.
TEST(OverlayProgram, ProbePrintsItsJsonLine) {
    XvfbSession xvfb(kScreenW, kScreenH);
    TempDir dir;
    OverlayChild child({"--fonts", LORVEK_OVERLAY_FONTS, "--probe"}, dir.path());
    ASSERT_EQ(child.wait(), 0) << child.err();
    const std::string out = child.out();
    ASSERT_TRUE(out.ends_with("}\n")) << out;
    // No space anywhere means compact JSON, which also rules out a space in the monitor's name.
    EXPECT_EQ(out.find(' '), std::string::npos);
    // ordered_json keeps the keys in the order they were printed. The plain json type sorts them,
    // and the key order check below would then prove nothing.
    auto probe = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(probe["backend"], "x11");
    EXPECT_EQ(probe["layer_shell"], false);
    EXPECT_EQ(probe["exclude_from_capture"], false);
    ASSERT_EQ(probe["monitors"].size(), 1u);
    const auto& m = probe["monitors"][0];
    EXPECT_TRUE(m["name"].is_string());
    EXPECT_EQ(m["width"], kScreenW);
    EXPECT_EQ(m["height"], kScreenH);
    EXPECT_EQ(m["scale_factor"], 1);
    EXPECT_EQ(m["primary"], true);
    std::vector<std::string> keys;
    for (auto it = probe.begin(); it != probe.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"backend", "layer_shell", "exclude_from_capture", "monitors"}));
    const std::string err = child.err();
    EXPECT_EQ(count_of(err, std::string("lorvek-overlay: ") + kCaptureWarning), 1);
    // Both faces are shipped, the condensed one too: no fallback.
    EXPECT_EQ(count_of(err, "the overlay's own faces did not load"), 0) << err;
}

TEST(OverlayProgram, DesktopDpiScalesTheProbeAndTheWindow) {
    XvfbSession xvfb(kScreenW, kScreenH);
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    // The property is set and synced before either child starts, so it is there when they connect.
    // The length counts bytes, without a terminating NUL.
    XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(dpy, False);
    TempDir dir;
    {
        OverlayChild probe({"--probe"}, dir.path());
        ASSERT_EQ(probe.wait(), 0);
        auto m = nlohmann::json::parse(probe.out())["monitors"][0];
        // 144 / 96 = 1.5, which the probe prints as the whole number 2. The size still uses the
        // exact factor: 1280 / 1.5 = 853.3, printed as 853, and 720 / 1.5 = 480.
        EXPECT_EQ(m["scale_factor"], 2);  // 1.5 rounds away from zero
        EXPECT_EQ(m["width"], 853);
        EXPECT_EQ(m["height"], 480);
    }
    OverlayChild child({"--fonts", LORVEK_OVERLAY_FONTS}, dir.path());
    ASSERT_TRUE(child.send(R"({"alerts":[{"title":"A"}]})"));
    Window win = wait_for_overlay(dpy, IsViewable);
    ASSERT_NE(win, 0u);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &a));
    // 480 logical lines: band 1; times 144/96 gives 1.5 device pixels per logical pixel.
    EXPECT_EQ((std::array{a.width, a.height}), (std::array{690 + 12, 78}));
    // The 24 px margin becomes 36 and the 8 px pad becomes 12, so x = 1280 - 36 + 12 - 702 = 554
    // and y = 720 - 36 - 78 = 606.
    EXPECT_EQ((std::array{a.x, a.y}), (std::array{kScreenW - 36 + 12 - 702, kScreenH - 36 - 78}));
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    XCloseDisplay(dpy);
}

TEST(OverlayProgram, LosingTheDisplayEndsTheRun) {
    // Held by pointer so that the server can be stopped in the middle of the test.
    auto xvfb = std::make_unique<XvfbSession>(kScreenW, kScreenH);
    Display* dpy = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(dpy, nullptr);
    TempDir dir;
    OverlayChild child({}, dir.path());
    ASSERT_TRUE(child.send(R"({"alerts":[{"title":"A"}]})"));
    ASSERT_NE(wait_for_overlay(dpy, IsViewable), 0u);
    // The test's own connection is closed before the server goes, because Xlib ends the process on
    // a broken connection by default.
    XCloseDisplay(dpy);
    xvfb.reset();
    EXPECT_EQ(child.wait(), 0);
}

TEST(OverlayProgram, HostileFramesStayBounded) {
    XvfbSession xvfb(kScreenW, kScreenH);
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    TempDir dir;
    OverlayChild child({"--fonts", LORVEK_OVERLAY_FONTS}, dir.path());
    // A state of half a mebibyte, a NUL in a title, and scale and offset far out of range.
    const std::string line = R"({"scale":1e300,"offset":1e300,"hud":{"state":")" + std::string(500000, 'W') +
                             R"(","elapsed":"1"},"night":{"title":"a\u0000b"}})";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.send(line));
    Window win = wait_for_overlay(dpy, IsViewable);
    ASSERT_NE(win, 0u);
    // Stricter than the 10 seconds the wait itself allows: a slow but successful draw fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &a));
    // Scale 2 at most, so the pad is 16; the HUD box is held to the display's width.
    EXPECT_EQ(a.width, kScreenW + 16);
    // Offset and pad both double at scale 2: 1280 - 192 + 16 - 1296 = -192, so the window starts
    // left of the screen.
    EXPECT_EQ(a.x, kScreenW - 192 + 16 - a.width);  // the offset is held to 96
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.err();
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    // Checks every line for the program's 16-character prefix, so text a library printed by itself
    // would fail. A last line without a newline ends at the end of the text.
    for (std::size_t p = 0, q; p < err.size(); p = q + 1) {
        q = err.find('\n', p);
        if (q == std::string::npos) q = err.size();
        EXPECT_TRUE(err.compare(p, 16, "lorvek-overlay: ") == 0) << err.substr(p, q - p);
    }
    XCloseDisplay(dpy);
}

// Tab and space both work after the colon, and other entries may come first. 143.6 rounds to 144,
// while a missing, non-numeric or negative value gives 96.
TEST(Resources, XftDpi) {
    EXPECT_EQ(xft_dpi_from_resources(""), 96u);
    EXPECT_EQ(xft_dpi_from_resources("Xft.dpi:\t120\n"), 120u);
    EXPECT_EQ(xft_dpi_from_resources("Xcursor.size: 24\nXft.dpi: 143.6\n"), 144u);
    EXPECT_EQ(xft_dpi_from_resources("Xft.dpi:\tlarge\n"), 96u);
    EXPECT_EQ(xft_dpi_from_resources("Xft.dpi:\t-5\n"), 96u);
}

// Arguments are taken from left to right and the first deciding one wins: -V before --nope prints
// the version, --nope before --version is an error.
TEST(OverlayProgram, ExitStatuses) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string usage = "usage: lorvek-overlay [--fonts <dir>] [--probe] | --version\n";
    const Case cases[] = {
        {{"--version"}, 0, "lorvek-overlay 0.1.0\n", ""},
        {{"-V", "--nope"}, 0, "lorvek-overlay 0.1.0\n", ""},
        {{"--nope", "--version"}, 2, "", "lorvek-overlay: unknown argument --nope\n" + usage},
        {{"-v"}, 2, "", "lorvek-overlay: unknown argument -v\n" + usage},
        {{"--fonts"}, 2, "", "lorvek-overlay: --fonts needs a directory\n" + usage},
        {{"--fonts="}, 2, "", "lorvek-overlay: unknown argument --fonts=\n" + usage},
    };
    for (const Case& c : cases) {
        OverlayChild child(c.args, dir.path());
        EXPECT_EQ(child.wait(), c.status) << c.args[0];
        EXPECT_EQ(child.out(), c.out) << c.args[0];
        EXPECT_EQ(child.err(), c.err) << c.args[0];
    }
    // Without a display the window cannot be made: status 1 in both modes.
    const char* saved = std::getenv("DISPLAY");
    // The value is copied because the pointer from getenv may not outlive the unsetenv below.
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--probe"}}) {
        OverlayChild child(args, dir.path());
        EXPECT_EQ(child.wait(), 1);
        EXPECT_TRUE(child.err().starts_with("lorvek-overlay: cannot make a window: cannot open the X display"))
            << child.err();
    }
    // The environment belongs to the whole test process, so DISPLAY is put back for later tests.
    // The loop above uses only EXPECT checks, which never return early past this line.
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}
