// Key press to "hotkey-action" event: an XTest press on a private X server until the event reaches
// the sink, through the facility, the shortcut map and the emitter. Baseline: the same press read by
// a bare Xlib client holding a plain root-window grab, in the same run.
#include "commands/hotkeys/hotkeys.hpp"
#include "ipc/events.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"
#include "support/test_records.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <vector>
// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace lorvek;
using Clock = std::chrono::steady_clock;

namespace {

const int kPresses = lorvek::bench::short_mode() ? 20 : 300;

// Control goes down first and up last, so the server sees the key with the modifier held. The
// flush sends the queued requests at once; otherwise they could stay in this connection's buffer
// while the caller waits on a different one.
void tap(Display* d, KeyCode key) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
    XFlush(d);
}

struct Figures {
    double median_us = 0, p95_us = 0;
    std::size_t seen = 0;  // presses that arrived within their 2 s
};

// Sorts its own copy and picks by index: 300 samples give positions 150 and 285, while 20 give 10
// and 19, so in a short run the p95 is the slowest press. With no samples, all fields stay zero.
Figures figures(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100], us.size()};
}

// Ours: the facility's descriptor watched like the main loop does, until the event arrives.
Figures measure_ours(Display* keyboard) {
    int events = 0;
    auto state = std::make_shared<commands::hotkeys::HotkeyState>();
    // Counts whatever event the emitter sends, without looking at its name.
    auto page = std::make_shared<ipc::Events>([&](std::string_view, const core::json::Value&) { ++events; });
    auto facility = commands::hotkeys::make_hotkey_facility(*state, *page);
    auto& shortcuts = *facility->shortcuts;
    auto records = lorvek::test::records({.events = page});
    // The app shares the state and facility set up above, so the Ctrl+K binding applied through it
    // lands on the shortcuts the loop polls.
    records.hotkeys = state;
    records.facility = facility;
    ipc::App app(std::move(records));
    commands::hotkeys::apply_hotkey_bindings(app, {{"lorvek.marker.bench", "Ctrl+K", std::nullopt}});
    KeyCode k = XKeysymToKeycode(keyboard, XK_k);
    std::vector<double> us;
    for (int i = 0; i < kPresses; ++i) {
        int before = events;
        auto t0 = Clock::now();
        tap(keyboard, k);
        auto deadline = t0 + std::chrono::seconds(2);
        // A dispatch need not raise an event, so the loop runs until the count moves. The 100 ms
        // poll limit lets the deadline be checked even when nothing arrives.
        while (events == before && Clock::now() < deadline) {
            pollfd p{shortcuts.poll_fd(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0) shortcuts.dispatch();
        }
        // A missed press adds no sample, which leaves the seen count below kPresses and fails the
        // run in main.
        if (events == before) continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return figures(us);
}

// Baseline: a bare grab read with XNextEvent.
Figures measure_bare(Display* keyboard) {
    Display* d = XOpenDisplay(nullptr);
    KeyCode j = XKeysymToKeycode(d, XK_j);
    XGrabKey(d, j, ControlMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // Waits until the server has handled the grab, since the taps come over another connection and
    // could otherwise get there first.
    XSync(d, False);
    std::vector<double> us;
    for (int i = 0; i < kPresses; ++i) {
        auto t0 = Clock::now();
        tap(keyboard, XKeysymToKeycode(keyboard, XK_j));
        auto deadline = t0 + std::chrono::seconds(2);
        bool seen = false;
        while (!seen && Clock::now() < deadline) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            // Xlib may already have read events into its own queue, where polling the socket would
            // not show them, so the queue is checked first.
            if (XPending(d) == 0 && poll(&p, 1, 100) <= 0) continue;
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                // The grab delivers the key's release as well; only the press ends the wait.
                if (ev.type == KeyPress) seen = true;
            }
        }
        if (seen) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    XCloseDisplay(d);
    return figures(us);
}

}  // namespace

int main() {
    lorvek::testing::XvfbSession xvfb;
    Display* keyboard = XOpenDisplay(nullptr);
    // The bare client closes its connection, and so gives up its grab, before the facility is
    // measured.
    Figures bare = measure_bare(keyboard);
    Figures ours = measure_ours(keyboard);
    XCloseDisplay(keyboard);
    lorvek::bench::Verdict verdict;
    const char* name = "key press to hotkey-action event, median";
    const auto count = static_cast<std::size_t>(kPresses);
    if (bare.seen != count) {
        verdict.failed(name, "the bare grab saw " + std::to_string(bare.seen) + " of " + std::to_string(kPresses) + " presses");
    } else if (ours.seen != count) {
        verdict.failed(name, "the hotkey event came for " + std::to_string(ours.seen) + " of " + std::to_string(kPresses) + " presses");
    } else {
        std::printf("key press to hotkey-action event (%d presses, private Xvfb): p95 %.0f us, bare grab p95 %.0f us\n",
                    kPresses, ours.p95_us, bare.p95_us);
        // Both limits must hold: 900 us against 500 us is 1.8 and fails, and 6000 us against 4500
        // us passes the ratio but fails the 5000 us cap.
        const double ratio = ours.median_us / bare.median_us;
        verdict.goal(name, ours.median_us, bare.median_us, "us", "ratio <= 1.5 and median < 5000 us",
                     ratio <= 1.5 && ours.median_us < 5000);
    }
    return verdict.exit_status();
}
