// Picking a path in a GTK file chooser the program opened, the way a user does: the chooser's window
// is found by its title on the test's private display, focused, and the path typed into its location
// entry with real key presses (XTEST; GTK ignores sent events).
#pragma once

#include "support/sessions.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

namespace lorvek::testing {

// The first visible window titled exactly `title`, or empty.
inline std::string visible_window_titled(const std::string& title) {
    const std::string out = run_capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null || true");
    return out.substr(0, out.find('\n'));
}

// Types `path` into the chooser titled `title` until it closes. Keys typed while the chooser is still
// settling can be lost, so the typing is repeated (at most 4 times); a chooser that closes late, after
// its keys, counts as having taken them. `first_keys` go before the location entry is opened.
inline void pick_in_file_chooser(const std::string& title, const std::string& path, const std::string& first_keys = "") {
    using namespace std::chrono_literals;
    std::string id;
    wait_for([&] { return !(id = visible_window_titled(title)).empty(); }, 30s, 50ms);
    ASSERT_FALSE(id.empty()) << "the dialog \"" << title << "\" never opened";
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (visible_window_titled(title).empty()) return;
        // The chooser can close between the look and the keys: a key sent to a window that has gone
        // is no failure of its own, the look after the keys decides.
        run_capture("xdotool windowfocus --sync " + id + " 2>/dev/null || true");
        if (!first_keys.empty()) run_capture("xdotool key " + first_keys + " 2>/dev/null || true");
        run_capture("xdotool key ctrl+l ctrl+a 2>/dev/null || true");
        run_capture("xdotool type --delay 15 " + quoted + " 2>/dev/null || true");
        // A key lost or a completion landing mid-typing leaves another path in the entry, and the
        // chooser takes a missing file in a folder that exists as readily as the real one: what the
        // entry holds (selected, so the primary selection) must be the path before it is taken.
        run_capture("xdotool key ctrl+a 2>/dev/null || true");
        const std::string held = run_capture("timeout 10 xclip -o -selection primary 2>/dev/null || true");
        if (held != path && held != path + "/") {
            std::cerr << "the chooser \"" << title << "\" held \"" << held << "\"; typing the path again\n";
            continue;
        }
        run_capture("xdotool key Return 2>/dev/null || true");
        if (wait_for([&] { return visible_window_titled(title).empty(); }, 10s, 50ms)) return;
    }
    FAIL() << "the dialog \"" << title << "\" did not take the typed path";
}

}  // namespace lorvek::testing
