/*
 * Opens its own X connection and a window over the whole default screen, then repaints it through
 * fill, which brackets each repaint between two clock readings. The constructor ends with a fill,
 * so the first colour is up before it returns.
 */
#include "support/solid_window.hpp"

#include <X11/Xlib.h>

#include <stdexcept>

namespace lorvek::testing {

SolidWindow::SolidWindow(std::uint32_t rgb) : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) throw std::runtime_error("cannot open the X display");
    const int screen = DefaultScreen(dpy_);
    width_ = static_cast<std::uint32_t>(DisplayWidth(dpy_, screen));
    height_ = static_cast<std::uint32_t>(DisplayHeight(dpy_, screen));
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // placed as asked, with no window manager in the way
    // Used as a raw pixel value: 0xFF0000 is red only where the visual is laid out as 0xRRGGBB.
    attrs.background_pixel = rgb;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy_, window_);
    fill(rgb);
}

SolidWindow::~SolidWindow() {
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
}

SolidWindow::Change SolidWindow::fill(std::uint32_t rgb) {
    GC gc = XCreateGC(dpy_, window_, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XSync(dpy_, False);  // only the fill itself lies between the two times
    Change c;
    c.after_no_earlier_than = std::chrono::system_clock::now();
    XFillRectangle(dpy_, window_, gc, 0, 0, width_, height_);
    // XFillRectangle only queues the request; without this wait done_by could come before the
    // change.
    XSync(dpy_, False);
    c.done_by = std::chrono::system_clock::now();
    XFreeGC(dpy_, gc);
    return c;
}

}  // namespace lorvek::testing
