// Key presses typed on the current X display (a private Xvfb in tests) through XTest, as a second
// client, the way a player's keyboard reaches the server.
#pragma once

#include "platform/global_shortcuts.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

struct _XDisplay;

namespace lorvek::testing {

class XTestKeyboard {
public:
    XTestKeyboard();  // opens DISPLAY; throws when it cannot
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    // Presses the keys in order and releases them in reverse, by X keysym names ("Control_L", "k",
    // "F5", "Num_Lock"), and waits until the server has taken them.
    void tap(std::initializer_list<const char*> keys);

private:
    _XDisplay* display_;
};

// A test's main loop: waits on the facility's descriptor and dispatches, until `done` holds or the
// time runs out. Gives `done()` at the end.
bool run_shortcut_loop(platform::GlobalShortcuts& shortcuts, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace lorvek::testing
