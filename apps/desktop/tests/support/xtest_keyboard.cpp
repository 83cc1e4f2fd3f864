/*
 * Types key chords into the X server named by DISPLAY over its own connection, and pumps a
 * shortcut facility until a test's condition holds or its time runs out. The two halves share no
 * state here.
 */
#include "support/xtest_keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdexcept>
#include <vector>

namespace lorvek::testing {

XTestKeyboard::XTestKeyboard() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("XTestKeyboard: cannot open the X display");
}

XTestKeyboard::~XTestKeyboard() { XCloseDisplay(display_); }

void XTestKeyboard::tap(std::initializer_list<const char*> keys) {
    std::vector<KeyCode> codes;
    for (const char* name : keys) {
        // Every name is resolved before the first press, so an unknown key throws while nothing is
        // held down.
        KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
        if (code == 0) throw std::runtime_error(std::string("XTestKeyboard: no key for ") + name);
        codes.push_back(code);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
}

bool run_shortcut_loop(platform::GlobalShortcuts& shortcuts, const std::function<bool()>& done,
                       std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{shortcuts.poll_fd(), POLLIN, 0};
        // The 50 ms cap lets `done` and the deadline be checked again even when the descriptor
        // stays quiet.
        if (poll(&p, 1, 50) > 0) shortcuts.dispatch();
    }
    return done();
}

}  // namespace lorvek::testing
