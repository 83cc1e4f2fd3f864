#include "support/composited_display.hpp"

#include <X11/Xlib.h>

#include <stdexcept>

namespace lorvek::testing {

CompositedDisplay::CompositedDisplay(const std::string& display)
    : compositor_({"xcompmgr", "-d", display}), connection_(XOpenDisplay(display.c_str())) {
    if (!connection_) throw std::runtime_error("cannot open X display " + display);
}

CompositedDisplay::~CompositedDisplay() { XCloseDisplay(connection_); }

}  // namespace lorvek::testing
