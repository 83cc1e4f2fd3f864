#include "support/composited_display.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace lorvek::testing {

CompositedDisplay::CompositedDisplay(const std::string& display)
    : compositor_({"xcompmgr", "-d", display}), connection_(XOpenDisplay(display.c_str())) {
    if (!connection_) throw std::runtime_error("cannot open X display " + display);
    // The compositor starts on its own time: until it owns the screen's compositing selection, what
    // the screen shows is not composited yet, so wait for that (bounded).
    const Atom selection =
        XInternAtom(connection_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(connection_))).c_str(), False);
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         XGetSelectionOwner(connection_, selection) == None;) {
        if (std::chrono::steady_clock::now() >= bound) {
            XCloseDisplay(connection_);
            throw std::runtime_error("xcompmgr did not start compositing " + display + " within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

CompositedDisplay::~CompositedDisplay() { XCloseDisplay(connection_); }

}  // namespace lorvek::testing
