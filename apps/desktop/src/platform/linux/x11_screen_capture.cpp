// Screen capture over X11: RandR monitors, EWMH top-level windows, frames through XShm (windows
// through Composite, so covered windows still capture) and the cursor through XFixes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "platform/linux/portal_capture.hpp"
#include "platform/linux/x11_errors.hpp"
#include "platform/screen_capture.hpp"

namespace lorvek::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one connection for the length of a listing or a capture.
struct Connection {
    Display* dpy = x11::open_display();
    ~Connection() { x11::close_display(dpy); }
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

std::string no_display_text() {
    const char* name = std::getenv("DISPLAY");
    return fmt::format("cannot open the X display \"{}\"", name ? name : "");
}

// A window property as bytes; empty when absent or unreadable.
std::vector<unsigned char> read_property(Display* dpy, Window w, Atom prop, Atom type, int* format_out = nullptr) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) == Success &&
        data && actual != None) {
        // Format-32 data comes as longs, whatever their width on this machine.
        std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        out.assign(data, data + count * unit);
        if (format_out) *format_out = format;
    }
    if (data) XFree(data);
    return out;
}

std::vector<unsigned long> read_longs(Display* dpy, Window w, const char* name, Atom type) {
    int format = 0;
    auto bytes = read_property(dpy, w, XInternAtom(dpy, name, False), type, &format);
    std::vector<unsigned long> out;
    if (format != 32) return out;
    out.resize(bytes.size() / sizeof(long));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(long));
    return out;
}

std::optional<std::string> window_title(Display* dpy, Window w) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    auto net = read_property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8);
    if (!net.empty()) return std::string(net.begin(), net.end());
    XTextProperty prop{};
    if (!XGetWMName(dpy, w, &prop) || !prop.value) return std::nullopt;
    std::string title;
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &n) >= Success && list && n > 0) {
        title = list[0];
        XFreeStringList(list);
    } else {
        title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    }
    XFree(prop.value);
    return title;
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Window types that are part of the desktop rather than programs one records.
bool tool_like(Display* dpy, Window w) {
    static const char* kSkipped[] = {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                                     "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                                     "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
                                     "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                     "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION"};
    for (unsigned long type : read_longs(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
        for (const char* name : kSkipped)
            if (type == XInternAtom(dpy, name, False)) return true;
    return false;
}

void list_displays(Display* dpy, std::vector<CaptureTarget>& out) {
    Window root = DefaultRootWindow(dpy);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || minor >= 5)) {
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
        for (int i = 0; i < n; ++i) {
            char* name = XGetAtomName(dpy, monitors[i].name);
            CaptureTarget t;
            t.kind = CaptureTargetKind::display;
            t.id = static_cast<std::uint32_t>(monitors[i].name);
            t.title = name ? name : "";
            t.x = monitors[i].x;
            t.y = monitors[i].y;
            t.width = static_cast<std::uint32_t>(monitors[i].width);
            t.height = static_cast<std::uint32_t>(monitors[i].height);
            if (name) XFree(name);
            out.push_back(std::move(t));
        }
        if (monitors) XRRFreeMonitors(monitors);
        if (n > 0) return;
    }
    // Without RandR monitors the whole screen is the one display.
    CaptureTarget t;
    t.kind = CaptureTargetKind::display;
    t.id = static_cast<std::uint32_t>(root);
    t.title = "screen";
    t.width = static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy)));
    t.height = static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)));
    out.push_back(std::move(t));
}

void list_windows(Display* dpy, std::vector<CaptureTarget>& out) {
    Window root = DefaultRootWindow(dpy);
    std::vector<Window> candidates;
    for (unsigned long w : read_longs(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW)) candidates.push_back(w);
    if (candidates.empty()) {
        // No EWMH window manager: the top-level windows are the root's children.
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, root, &root_ret, &parent, &children, &n)) {
            candidates.assign(children, children + n);
            if (children) XFree(children);
        }
    }
    const auto own_pid = static_cast<unsigned long>(getpid());
    for (Window w : candidates) {
        x11::ErrorTrap trap(dpy);  // a window may vanish while we look at it
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy, w, &attrs) || trap.take()) continue;
        if (attrs.map_state != IsViewable || attrs.override_redirect || attrs.c_class != InputOutput) continue;
        auto pid = read_longs(dpy, w, "_NET_WM_PID", XA_CARDINAL);
        if (!pid.empty() && pid[0] == own_pid) continue;
        if (tool_like(dpy, w)) continue;
        auto title = window_title(dpy, w);
        if (trap.take() || !title || blank(*title)) continue;
        CaptureTarget t;
        t.kind = CaptureTargetKind::window;
        t.id = static_cast<std::uint32_t>(w);
        t.title = std::move(*title);
        t.x = attrs.x;
        t.y = attrs.y;
        t.width = static_cast<std::uint32_t>(attrs.width);
        t.height = static_cast<std::uint32_t>(attrs.height);
        out.push_back(std::move(t));
    }
}

// Blends the cursor image (premultiplied ARGB) over a BGRA frame whose top-left lies at (ox, oy) on
// the screen.
void draw_cursor(Display* dpy, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int ox, int oy) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(dpy);
    if (!cursor) return;
    int left = cursor->x - cursor->xhot - ox, top = cursor->y - cursor->yhot - oy;
    for (int cy = 0; cy < cursor->height; ++cy) {
        int y = top + cy;
        if (y < 0 || y >= static_cast<int>(height)) continue;
        for (int cx = 0; cx < cursor->width; ++cx) {
            int x = left + cx;
            if (x < 0 || x >= static_cast<int>(width)) continue;
            auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
            std::uint32_t a = argb >> 24;
            if (a == 0) continue;
            std::uint8_t* p = pixels + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
            std::uint32_t inv = 255 - a;
            p[0] = static_cast<std::uint8_t>((argb & 0xff) + p[0] * inv / 255);
            p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + p[1] * inv / 255);
            p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + p[2] * inv / 255);
        }
    }
    XFree(cursor);
}

// One frame's image: an XShm image and its shared segment when the server offers MIT-SHM to us, else
// a plain image that each grab fetches over the connection (slower, but it works on any server).
class FrameImage {
public:
    ~FrameImage() { release(); }

    void create(Display* dpy, Visual* visual, int depth, std::uint32_t w, std::uint32_t h, bool try_shared) {
        release();
        dpy_ = dpy;
        width_ = w;
        height_ = h;
        if (try_shared && !create_shared(visual, depth)) release_shared();
    }

    // Reads the drawable's rectangle at (x, y) into the image; errors show up in the caller's trap.
    std::optional<std::string> grab(Drawable d, int x, int y) {
        if (image_) {
            XShmGetImage(dpy_, d, image_, x, y, AllPlanes);
            return std::nullopt;
        }
        XImage* got = XGetImage(dpy_, d, x, y, width_, height_, AllPlanes, ZPixmap);
        if (!got) return "XGetImage failed";
        if (got->bits_per_pixel != 32 || got->bytes_per_line != static_cast<int>(width_) * 4) {
            std::string why = fmt::format("{}-bit pixels with {}-byte rows are not BGRA", got->bits_per_pixel,
                                          got->bytes_per_line);
            XDestroyImage(got);
            return why;
        }
        if (plain_) XDestroyImage(plain_);
        plain_ = got;
        return std::nullopt;
    }

    void release() {
        release_shared();
        if (plain_) XDestroyImage(plain_);
        plain_ = nullptr;
        width_ = height_ = 0;
    }

    bool shared() const { return image_ != nullptr; }
    std::uint8_t* data() const {
        if (image_) return reinterpret_cast<std::uint8_t*>(info_.shmaddr);
        return plain_ ? reinterpret_cast<std::uint8_t*>(plain_->data) : nullptr;
    }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t size() const { return data() ? static_cast<std::size_t>(width_) * height_ * 4 : 0; }

private:
    bool create_shared(Visual* visual, int depth) {
        image_ = XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_, width_, height_);
        if (!image_ || image_->bits_per_pixel != 32 || image_->bytes_per_line != static_cast<int>(width_) * 4)
            return false;
        std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * height_;
        info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (info_.shmid < 0) return false;
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = image_->data = nullptr;
            shmctl(info_.shmid, IPC_RMID, nullptr);
            return false;
        }
        info_.readOnly = False;
        x11::ErrorTrap trap(dpy_);
        XShmAttach(dpy_, &info_);
        bool failed = trap.take().has_value();  // e.g. a server on another machine
        // Marked for removal now, so the segment goes away with the last detach even after a crash.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (failed) return false;
        attached_ = true;
        return true;
    }

    void release_shared() {
        if (attached_) {
            XShmDetach(dpy_, &info_);
            XSync(dpy_, False);
            attached_ = false;
        }
        if (info_.shmaddr) {
            shmdt(info_.shmaddr);
            info_.shmaddr = nullptr;
        }
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

    Display* dpy_ = nullptr;
    XImage* image_ = nullptr;  // the shared image, when there is one
    XImage* plain_ = nullptr;  // the last plain image otherwise
    XShmSegmentInfo info_{};
    bool attached_ = false;
    std::uint32_t width_ = 0, height_ = 0;
};

class X11Capturer final : public Capturer {
public:
    ~X11Capturer() override { stop(); }

    std::optional<CaptureError> open(const CaptureOptions& options) {
        options_ = options;
        rate_ = std::max<std::uint32_t>(options.framerate, 1);
        dpy_ = x11::open_display();
        if (!dpy_) return CaptureError{CaptureErrorKind::unsupported, no_display_text()};
        int major = 0, minor = 0, ev = 0, err = 0;
        Bool pixmaps = False;
        int opcode = 0;
        use_shm_ = XQueryExtension(dpy_, "MIT-SHM", &opcode, &ev, &err) && XShmQueryVersion(dpy_, &major, &minor, &pixmaps);
        has_fixes_ = XFixesQueryExtension(dpy_, &ev, &err);
        root_ = DefaultRootWindow(dpy_);
        if (options.target.kind == CaptureTargetKind::display) {
            if (options.target.width == 0 || options.target.height == 0)
                return CaptureError{CaptureErrorKind::target_gone, "the display has no size"};
            for (auto& s : shms_)
                s.create(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), DefaultDepth(dpy_, DefaultScreen(dpy_)),
                         options.target.width, options.target.height, use_shm_);
            return std::nullopt;
        }
        window_ = options.target.id;
        if (!XCompositeQueryExtension(dpy_, &ev, &err))
            return CaptureError{CaptureErrorKind::unsupported, "the X server has no Composite extension"};
        x11::ErrorTrap trap(dpy_);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy_, window_, &attrs) || trap.take())
            return CaptureError{CaptureErrorKind::target_gone, fmt::format("window {} does not exist", window_)};
        XSelectInput(dpy_, window_, StructureNotifyMask);
        // Automatic redirection keeps the window's contents off-screen too, so covered parts capture.
        XCompositeRedirectWindow(dpy_, window_, CompositeRedirectAutomatic);
        if (auto e = trap.take()) return CaptureError{CaptureErrorKind::target_gone, *e};
        visual_ = attrs.visual;
        depth_ = attrs.depth;
        border_ = attrs.border_width;
        win_w_ = static_cast<std::uint32_t>(attrs.width);
        win_h_ = static_cast<std::uint32_t>(attrs.height);
        for (auto& s : shms_) s.create(dpy_, visual_, depth_, win_w_, win_h_, use_shm_);
        return std::nullopt;
    }

    std::expected<std::optional<BgraFrame>, std::string> next_frame(std::chrono::milliseconds timeout) override {
        if (!dpy_) return std::unexpected(std::string("capturer already stopped"));
        std::unique_lock lock(interrupt_mutex_);
        if (interrupted_) return std::optional<BgraFrame>{};
        auto now = Clock::now();
        if (started_) {
            auto due = due_at(next_index_);
            if (now < due) {
                if (interrupted_changed_.wait_for(lock, std::min<Clock::duration>(due - now, timeout),
                                                  [this] { return interrupted_; }))
                    return std::optional<BgraFrame>{};
                now = Clock::now();
                if (now < due) return std::optional<BgraFrame>{};
            }
            // The grabs keep to the grid of the first one, where a recording's frames are shown: a
            // late grab neither bursts to catch up nor moves the grid, which would leave every later
            // picture up to half a frame from the slot it is shown in.
            next_index_ = std::max(next_index_ + 1, grid_index_after(now));
        }
        lock.unlock();
        // Each grab goes into the other segment; a window that shows nothing new keeps the last one.
        int last = cur_;
        if (grabbed_once_) cur_ ^= 1;
        const auto asked = Clock::now();
        auto grabbed = options_.target.kind == CaptureTargetKind::display ? grab_display() : grab_window();
        if (!grabbed) return std::unexpected(grabbed.error());
        // The server copies the picture between the request and its reply: the middle of the two is
        // within half a grab of when it was taken.
        const auto taken = asked + (Clock::now() - asked) / 2;
        if (!*grabbed) cur_ = last;
        if (*grabbed) grabbed_once_ = true;
        if (!started_) {
            // The grid starts where the first picture was taken, as does a recording's clock.
            started_ = true;
            grid_origin_ = taken;
            next_index_ = 1;
        }
        return std::optional<BgraFrame>{BgraFrame{
            shm().width(), shm().height(), {shm().data(), shm().size()},
            std::chrono::duration_cast<std::chrono::microseconds>(taken.time_since_epoch()).count()}};
    }

    void interrupt() override {
        {
            std::lock_guard lock(interrupt_mutex_);
            interrupted_ = true;
        }
        interrupted_changed_.notify_all();
    }

    // Plain images are replaced on every grab, so only shared frames outlive the next one.
    int frame_lifetime() const override { return shms_[0].shared() && shms_[1].shared() ? 2 : 1; }

    void stop() override {
        if (!dpy_) return;
        for (auto& s : shms_) s.release();
        if (pixmap_) XFreePixmap(dpy_, pixmap_);
        pixmap_ = 0;
        x11::close_display(dpy_);  // also ends the redirection, which belongs to this connection
        dpy_ = nullptr;
    }

private:
    // Grab k of the grid falls due at the first grab's time + k / rate.
    Clock::time_point due_at(std::uint64_t k) const {
        return grid_origin_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(k * 1'000'000'000ULL / rate_));
    }
    // The first grab of the grid due after `t`.
    std::uint64_t grid_index_after(Clock::time_point t) const {
        if (t < grid_origin_) return 0;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - grid_origin_).count();
        return static_cast<std::uint64_t>(ns) * rate_ / 1'000'000'000ULL + 1;
    }

    // Each grab gives true when a new image was taken, false when the last one stands.
    using Grab = std::expected<bool, std::string>;

    Grab lost() const { return std::unexpected(std::string("the connection to the X server was lost")); }

    Grab grab_display() {
        x11::ErrorTrap trap(dpy_);
        auto refused = shm().grab(root_, options_.target.x, options_.target.y);
        if (x11::connection_lost(dpy_)) return lost();
        if (auto e = trap.take()) return std::unexpected("could not read the display: " + *e);
        if (refused) return std::unexpected("could not read the display: " + *refused);
        if (options_.draw_cursor && has_fixes_)
            draw_cursor(dpy_, shm().data(), shm().width(), shm().height(), options_.target.x, options_.target.y);
        return true;
    }

    // Handles the window's events; false once it is gone.
    bool drain_events() {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.xany.window != window_) continue;
            if (ev.type == DestroyNotify) return false;
            if (ev.type == ConfigureNotify || ev.type == MapNotify || ev.type == UnmapNotify) stale_ = true;
        }
        return true;
    }

    Grab grab_window() {
        if (!drain_events()) return std::unexpected(std::string("the window was closed"));
        if (x11::connection_lost(dpy_)) return lost();
        x11::ErrorTrap trap(dpy_);
        if (stale_ || !pixmap_) {
            if (pixmap_) XFreePixmap(dpy_, pixmap_);
            pixmap_ = 0;
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(dpy_, window_, &attrs) || trap.take())
                return std::unexpected(std::string("the window was closed"));
            if (attrs.map_state != IsViewable) return false;  // minimised: the last frame stands
            border_ = attrs.border_width;
            win_w_ = static_cast<std::uint32_t>(attrs.width);
            win_h_ = static_cast<std::uint32_t>(attrs.height);
            pixmap_ = XCompositeNameWindowPixmap(dpy_, window_);
            if (trap.take()) {
                pixmap_ = 0;
                return false;  // unmapped between the two requests: keep the last frame
            }
            stale_ = false;
        }
        if (win_w_ != shm().width() || win_h_ != shm().height()) shm().create(dpy_, visual_, depth_, win_w_, win_h_, use_shm_);
        auto refused = shm().grab(pixmap_, border_, border_);
        if (x11::connection_lost(dpy_)) return lost();
        if (auto e = trap.take()) {
            // The pixmap went stale (resize or unmap); a closed window shows up on the next look.
            stale_ = true;
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(dpy_, window_, &attrs) || trap.take())
                return std::unexpected("the window was closed (" + *e + ")");
            return false;
        }
        if (refused) return std::unexpected(*refused);
        if (options_.draw_cursor && has_fixes_) {
            int ox = 0, oy = 0;
            Window child = 0;
            XTranslateCoordinates(dpy_, window_, root_, 0, 0, &ox, &oy, &child);
            if (!trap.take()) draw_cursor(dpy_, shm().data(), shm().width(), shm().height(), ox, oy);
        }
        return true;
    }

    CaptureOptions options_;
    // The wait for a frame's time ends early once interrupted.
    std::mutex interrupt_mutex_;
    std::condition_variable interrupted_changed_;
    bool interrupted_ = false;
    std::uint32_t rate_ = 1;
    Clock::time_point grid_origin_{};
    std::uint64_t next_index_ = 0;
    bool started_ = false;
    bool grabbed_once_ = false;
    Display* dpy_ = nullptr;
    Window root_ = 0;
    Window window_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    int border_ = 0;
    Pixmap pixmap_ = 0;
    bool stale_ = true;
    bool has_fixes_ = false;
    bool use_shm_ = false;
    // Two segments in turn, so a frame's bytes stay put while the next frame is being taken.
    FrameImage shms_[2];
    int cur_ = 0;
    std::uint32_t win_w_ = 0, win_h_ = 0;
    FrameImage& shm() { return shms_[cur_]; }
};

}  // namespace

CaptureSupport screen_capture_support() {
    Connection c;
    if (!c.dpy) return {false, no_display_text()};
    // Without MIT-SHM frames still come, as plain images over the connection.
    return {true, {}};
}

std::expected<std::vector<CaptureTarget>, std::string> list_capture_targets() {
    Connection c;
    if (!c.dpy) return std::unexpected(no_display_text());
    std::vector<CaptureTarget> targets;
    list_displays(c.dpy, targets);
    list_windows(c.dpy, targets);
    return targets;
}

std::string capture_display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

std::string describe(const CaptureError& error) {
    const char* kind = "TargetGone";
    switch (error.kind) {
        case CaptureErrorKind::unsupported: kind = "Unsupported"; break;
        case CaptureErrorKind::permission_denied: kind = "PermissionDenied"; break;
        case CaptureErrorKind::target_gone: kind = "TargetGone"; break;
        case CaptureErrorKind::cancelled: kind = "Cancelled"; break;
        case CaptureErrorKind::choice_needed: kind = "ChoiceNeeded"; break;
    }
    return error.detail.empty() ? kind : fmt::format("{}: {}", kind, error.detail);
}

std::expected<std::unique_ptr<Capturer>, CaptureError> build_capturer(const CaptureOptions& options) {
    if (options.target.kind == CaptureTargetKind::portal) return portal::build_portal_capturer(options);
    auto capturer = std::make_unique<X11Capturer>();
    if (auto err = capturer->open(options)) return std::unexpected(*err);
    return capturer;
}

}  // namespace lorvek::platform
