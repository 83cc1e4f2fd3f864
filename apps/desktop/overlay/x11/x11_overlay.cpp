/*
 * Shows rendered frames in a click-through ARGB window. A frame goes from the renderer's buffer
 * into an XImage, shared with the server where possible, then into a pixmap that is the window's
 * background, and clearing the window makes it visible. X errors arrive asynchronously in one
 * process-wide record, so code that must know an outcome clears the record, sends its request,
 * calls XSync and then checks. With a shared image, the next write waits for the completion event
 * of the previous upload, whether drain_events or paint receives it.
 */
#include "x11/x11_overlay.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "src/diag.hpp"

namespace lorvek::overlay {
namespace {

// Xlib reports protocol errors through a process-wide handler; the overlay records the last one
// instead of exiting.
int g_last_error = 0;
std::string g_last_error_text;

// Xlib calls this when it reads an error from the connection, which can be long after the request
// was sent. Returning lets the program go on; a second error overwrites the first.
int record_error(Display* dpy, XErrorEvent* e) {
    g_last_error = e->error_code;
    char text[256] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    g_last_error_text = text;
    return 0;
}

int g_lost_display_status = 0;

// Xlib ends the process itself if this handler returns. _Exit runs no destructors, so none of them
// calls into the broken connection.
[[noreturn]] int on_lost_display(Display*) {
    diag("lost the X display");
    std::_Exit(g_lost_display_status);
}

void clear_error() {
    g_last_error = 0;
    g_last_error_text.clear();
}

}  // namespace

void set_lost_display_status(int status) { g_lost_display_status = status; }

// Takes the first Xft.dpi line with a usable number; strtod passes over the blanks after the
// colon. "Xft.dpi: 120" gives 120 and 143.6 rounds to 144, while "abc", -5 or 10000 leave the
// search going.
unsigned xft_dpi_from_resources(const std::string& resources) {
    std::istringstream in(resources);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Xft.dpi:")) continue;
        std::string value = line.substr(8);
        char* end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        if (end != value.c_str() && std::isfinite(v) && v > 0 && v < 10000) return static_cast<unsigned>(std::lround(v));
    }
    return 96;
}

// Owns the X connection and the resources made on it. Zero or null marks one not made yet, which
// the destructor relies on.
struct X11Overlay::Impl {
    Display* dpy = nullptr;
    int screen = 0;
    Window root = 0;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    GC gc = nullptr;
    bool shm_available = false;

    // The pixmap behind the window (its background), as large as the drawing surface.
    Pixmap pixmap = 0;
    int pix_w = 0, pix_h = 0;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool image_shm = false;
    int shm_completion = -1;  // the ShmCompletion event type
    bool put_pending = false;  // the server may still be reading the shared image

    // Learns from an event drained elsewhere that the upload is done, so wait_for_put does not
    // block for an event already taken off the queue.
    void note_event(const XEvent& e) {
        if (e.type == shm_completion) put_pending = false;
    }
    // Waits until the server has read the shared image, so it can be written again.
    void wait_for_put() {
        while (put_pending) {
            XEvent e;
            XIfEvent(
                dpy, &e, [](Display*, XEvent* ev, XPointer arg) -> Bool {
                    return ev->type == *reinterpret_cast<int*>(arg);
                },
                reinterpret_cast<XPointer>(&shm_completion));
            put_pending = false;
        }
    }

    // An atom always names the same text, so output names are asked for once.
    std::map<Atom, std::string> atom_names;
    // Asks the server only the first time. An atom with no readable name is stored as an empty
    // text, and the returned reference stays valid because map nodes do not move.
    const std::string& atom_name(Atom a) {
        auto it = atom_names.find(a);
        if (it != atom_names.end()) return it->second;
        std::string text;
        if (char* name = XGetAtomName(dpy, a)) {
            text = name;
            XFree(name);
        }
        return atom_names.emplace(a, std::move(text)).first->second;
    }

    void release_image() {
        if (!image) return;
        wait_for_put();
        // The server is told to detach, and XSync waits until it has, before the memory is
        // unmapped here. XDestroyImage frees only the image structure in this case, so shmdt gives
        // back the pixels.
        if (image_shm) {
            XShmDetach(dpy, &shm);
            XSync(dpy, False);
            XDestroyImage(image);
            shmdt(shm.shmaddr);
        } else {
            XDestroyImage(image);  // frees the malloc'ed data too
        }
        image = nullptr;
        image_shm = false;
    }

    // An image of w × h at depth 32, in shared memory when the server can reach it.
    bool make_image(int w, int h) {
        release_image();
        if (shm_available) {
            XImage* img = XShmCreateImage(dpy, visual, 32, ZPixmap, nullptr, &shm, static_cast<unsigned>(w),
                                          static_cast<unsigned>(h));
            if (img) {
                shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
                if (shm.shmid >= 0) {
                    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                    shm.readOnly = False;
                    // XShmAttach returns true once the request is queued; a server that cannot
                    // reach the segment answers with an error later. Clearing before and syncing
                    // after makes g_last_error tell the result of this attach.
                    clear_error();
                    bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm);
                    XSync(dpy, False);
                    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
                    if (attached && g_last_error == 0) {
                        image = img;
                        image_shm = true;
                        return true;
                    }
                    if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
                }
                img->data = nullptr;
                XDestroyImage(img);
            }
            shm_available = false;  // a remote server: plain uploads from now on
        }
        char* data = static_cast<char*>(std::calloc(static_cast<std::size_t>(w) * h, 4));
        if (!data) return false;
        // Zero bytes per line lets Xlib work out the row size; with 32-bit pixels and padding that
        // is w * 4, matching the allocation. On success the image owns data.
        image = XCreateImage(dpy, visual, 32, ZPixmap, 0, data, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        if (!image) {
            std::free(data);
            return false;
        }
        return true;
    }
};

X11Overlay::X11Overlay(Reporter report) : impl_(std::make_unique<Impl>()), report_(std::move(report)) {}

// Also cleans up after a create that failed part way: no connection means nothing to free, and a
// handle still zero is skipped. The connection closes last because the other calls use it.
X11Overlay::~X11Overlay() {
    if (!impl_->dpy) return;
    impl_->release_image();
    if (impl_->pixmap) XFreePixmap(impl_->dpy, impl_->pixmap);
    if (impl_->gc) XFreeGC(impl_->dpy, impl_->gc);
    if (window_) XDestroyWindow(impl_->dpy, window_);
    if (impl_->colormap) XFreeColormap(impl_->dpy, impl_->colormap);
    XCloseDisplay(impl_->dpy);
}

std::expected<std::unique_ptr<X11Overlay>, std::string> X11Overlay::create(Reporter report) {
    std::unique_ptr<X11Overlay> o(new X11Overlay(std::move(report)));
    Impl& x = *o->impl_;
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(on_lost_display);
    x.dpy = XOpenDisplay(nullptr);
    if (!x.dpy) {
        const char* name = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the X display ") + (name && *name ? name : "(DISPLAY is not set)"));
    }
    x.screen = DefaultScreen(x.dpy);
    x.root = RootWindow(x.dpy, x.screen);
    XVisualInfo vi{};
    if (!XMatchVisualInfo(x.dpy, x.screen, 32, TrueColor, &vi))
        return std::unexpected(std::string("the X display offers no 32-bit visual"));
    x.visual = vi.visual;
    x.colormap = XCreateColormap(x.dpy, x.root, x.visual, AllocNone);

    XSetWindowAttributes attrs{};
    // The window manager neither places nor decorates such a window, so its position and stacking
    // are left to move_resize and raise.
    attrs.override_redirect = True;
    // Colormap and border must be given: a 32-bit window under a root of another depth cannot
    // inherit them, and creation would fail with BadMatch.
    attrs.colormap = x.colormap;
    attrs.border_pixel = 0;
    attrs.background_pixel = 0;
    attrs.event_mask = 0;
    clear_error();
    Window w = XCreateWindow(x.dpy, x.root, 0, 0, 1, 1, 0, 32, InputOutput, x.visual,
                             CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attrs);
    XSync(x.dpy, False);
    if (!w || g_last_error != 0)
        return std::unexpected("the X server refused the window: " + g_last_error_text);
    o->window_ = w;
    XStoreName(x.dpy, w, kWindowTitle);
    XClassHint cls{const_cast<char*>("lorvek-overlay"), const_cast<char*>("LorvekOverlay")};
    XSetClassHint(x.dpy, w, &cls);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;  // never focused
    XSetWMHints(x.dpy, w, &hints);

    // Click-through: an empty input shape.
    int ev = 0, er = 0;
    if (XFixesQueryExtension(x.dpy, &ev, &er)) {
        // A region of no rectangles leaves no point of the window that takes input. The server
        // copies it, so it can be destroyed at once.
        XserverRegion region = XFixesCreateRegion(x.dpy, nullptr, 0);
        XFixesSetWindowShapeRegion(x.dpy, w, ShapeInput, 0, 0, region);
        XFixesDestroyRegion(x.dpy, region);
    } else if (XShapeQueryExtension(x.dpy, &ev, &er)) {
        XShapeCombineRectangles(x.dpy, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        o->report_("this X display cannot let clicks pass through the overlay");
    }
    // A GC works only on drawables of its own depth; made from the window, it fits the 32-bit
    // pixmaps paint creates.
    x.gc = XCreateGC(x.dpy, w, 0, nullptr);
    x.shm_available = XShmQueryExtension(x.dpy);
    // The server assigns extension event numbers, so the type is computed here. Without shared
    // memory it stays -1, which no event has.
    if (x.shm_available) x.shm_completion = XShmGetEventBase(x.dpy) + ShmCompletion;
    XSync(x.dpy, False);
    return o;
}

int X11Overlay::connection_fd() const { return ConnectionNumber(impl_->dpy); }

bool X11Overlay::drain_events() {
    // XPending also flushes queued requests, such as those show and move_resize leave unflushed. A
    // lost connection is handled inside Xlib, through on_lost_display.
    while (XPending(impl_->dpy) > 0) {
        XEvent e;
        XNextEvent(impl_->dpy, &e);
        impl_->note_event(e);
    }
    return true;
}

bool X11Overlay::compositor_running() const {
    // A compositing manager owns a selection named for its screen: _NET_WM_CM_S0 for screen 0.
    std::string name = "_NET_WM_CM_S" + std::to_string(impl_->screen);
    Atom a = XInternAtom(impl_->dpy, name.c_str(), False);
    return XGetSelectionOwner(impl_->dpy, a) != None;
}

std::vector<MonitorInfo> X11Overlay::enumerate_monitors() {
    Display* dpy = impl_->dpy;
    unsigned dpi = 96;
    {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, impl_->root, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format, &n,
                               &after, &data) == Success &&
            data) {
            dpi = xft_dpi_from_resources(std::string(reinterpret_cast<char*>(data), n));
        }
        if (data) XFree(data);
    }
    std::vector<MonitorInfo> out;
    int ev = 0, er = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5; an older server falls to the single-screen case below.
    if (XRRQueryExtension(dpy, &ev, &er) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo* ms = XRRGetMonitors(dpy, impl_->root, True, &n);
        for (int i = 0; ms && i < n; ++i) {
            MonitorInfo m;
            if (const std::string& name = impl_->atom_name(ms[i].name); !name.empty()) m.name = name;
            m.x = ms[i].x;
            m.y = ms[i].y;
            m.width = ms[i].width;
            m.height = ms[i].height;
            m.dpi = dpi;
            m.primary = ms[i].primary;
            out.push_back(std::move(m));
        }
        if (ms) XRRFreeMonitors(ms);
    }
    if (out.empty()) {
        // Without RandR the screen is the one display.
        MonitorInfo m;
        m.width = DisplayWidth(dpy, impl_->screen);
        m.height = DisplayHeight(dpy, impl_->screen);
        m.dpi = dpi;
        m.primary = true;
        out.push_back(m);
    }
    return out;
}

void X11Overlay::move_resize(const Placement& p) {
    // X refuses a window of width or height 0, and a negative number would turn into a huge
    // unsigned one, so both are raised to 1.
    XMoveResizeWindow(impl_->dpy, window_, p.x, p.y, static_cast<unsigned>(std::max(p.width, 1)),
                      static_cast<unsigned>(std::max(p.height, 1)));
}

void X11Overlay::show() { XMapWindow(impl_->dpy, window_); }

void X11Overlay::hide() {
    XUnmapWindow(impl_->dpy, window_);
    XFlush(impl_->dpy);
}

void X11Overlay::raise() {
    XRaiseWindow(impl_->dpy, window_);
    XFlush(impl_->dpy);
}

std::expected<void, std::string> X11Overlay::paint(const Placement&, const Frame& frame, const Layout& layout) {
    if (!renderer_) return std::unexpected(std::string("no renderer"));
    auto view = renderer_->paint(frame, layout);
    if (!view) return std::unexpected(view.error());
    Impl& x = *impl_;
    // The pixmap and image are reused while the surface keeps its size. A new pixmap is confirmed
    // before the old one is dropped, so a refused one leaves the old background in place.
    if (!x.pixmap || x.pix_w != view->surface_width || x.pix_h != view->surface_height) {
        clear_error();
        Pixmap pm = XCreatePixmap(x.dpy, window_, static_cast<unsigned>(view->surface_width),
                                  static_cast<unsigned>(view->surface_height), 32);
        XSync(x.dpy, False);
        if (g_last_error != 0) {
            if (pm) XFreePixmap(x.dpy, pm);
            return std::unexpected("the X server refused a " + std::to_string(view->surface_width) + "x" +
                                   std::to_string(view->surface_height) + " pixmap: " + g_last_error_text);
        }
        if (!x.make_image(view->surface_width, view->surface_height)) {
            XFreePixmap(x.dpy, pm);
            return std::unexpected(std::string("out of memory for the window's image"));
        }
        if (x.pixmap) XFreePixmap(x.dpy, x.pixmap);
        x.pixmap = pm;
        x.pix_w = view->surface_width;
        x.pix_h = view->surface_height;
        XSetWindowBackgroundPixmap(x.dpy, window_, x.pixmap);
    }
    x.wait_for_put();
    if (g_last_error != 0) {
        // An error of the previous hand-over arrives late; it belongs to that frame, not this one.
        clear_error();
    }
    const std::size_t row = static_cast<std::size_t>(view->width) * 4;
    // Copied row by row, as the two buffers may have different row lengths; row covers only the
    // drawn width, 7680 bytes for 1920 pixels.
    for (int y = 0; y < view->height; ++y)
        std::memcpy(x.image->data + static_cast<std::ptrdiff_t>(y) * x.image->bytes_per_line,
                    view->data + static_cast<std::ptrdiff_t>(y) * view->stride, row);
    clear_error();
    const unsigned w = static_cast<unsigned>(view->width), h = static_cast<unsigned>(view->height);
    // A shared image is read by the server later; its completion event says when it may be reused.
    // A plain image is copied into the request at once.
    if (x.image_shm) {
        XShmPutImage(x.dpy, x.pixmap, x.gc, x.image, 0, 0, 0, 0, w, h, True);
        x.put_pending = true;
    } else {
        XPutImage(x.dpy, x.pixmap, x.gc, x.image, 0, 0, 0, 0, w, h);
    }
    // Clearing fills the window from its background pixmap. The server repaints exposed areas from
    // it as well, so no expose events need handling.
    XClearWindow(x.dpy, window_);
    XFlush(x.dpy);
    if (g_last_error != 0) return std::unexpected("the X server refused the picture: " + g_last_error_text);
    return {};
}

}  // namespace lorvek::overlay
