// lorvek-overlay figures, each against a baseline measured in the same run:
//   1. present time of a full stack (HUD, night, four alerts, three toasts) at scale 1 and 2, against
//      the bare hand-over of a frame of the same size through Xlib alone: an XShm image as large as the
//      overlay's window put on the background pixmap of a window of the same size and 32-bit visual,
//      the window cleared to it, and a round trip for the server to have done both; goal ≤ 2 ms at
//      scale 1;
//   2. wake-ups of the real program in 10 s idle with a frame up, against `cat` waiting on a pipe;
//      goal 0;
//   3. stdin line to pixels: from writing a frame line to its colour on the window, against a line's
//      round trip through `cat`.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "render/renderer.hpp"
#include "src/present.hpp"
#include "support/sessions.hpp"
#include "x11/x11_overlay.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include "verdict.hpp"

extern char** environ;

using namespace lorvek::overlay;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Frame full_stack(double scale, double now) {
    Frame f;
    f.scale = scale;
    f.hud = Hud{std::nullopt, "REC", std::nullopt, "01:12:09", "6/8"};
    f.night = Night{"P3", "Savage night, second week"};
    for (int i = 0; i < 4; ++i) {
        Alert a;
        a.title = "Disk nearly full";
        a.detail = "2 GB left";
        f.alerts.push_back(a);
    }
    for (ToastKind k : {ToastKind::Marker, ToastKind::Caller, ToastKind::Same}) {
        Toast x;
        x.kind = k;
        x.born = now - 60000;
        x.dies = now + 3600000;
        x.title = "Pull 12";
        x.count = Count{3.0};
        x.time = "04:31";
        x.detail = "wipe at 12%";
        x.index = "2";
        f.toasts.push_back(x);
    }
    return f;
}

// The least a present needs to reach the screen, in plain Xlib on a connection of its own: a window
// of the overlay's size and visual with a pixmap behind it, and a shared image as large as the frame.
// One hand-over puts the image on the pixmap, clears the window to it and waits for the server.
class BarePut {
public:
    ~BarePut() {
        if (!dpy_) return;
        if (attached_) {
            XShmDetach(dpy_, &shm_);
            XSync(dpy_, False);
        }
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (pixmap_) XFreePixmap(dpy_, pixmap_);
        if (gc_) XFreeGC(dpy_, gc_);
        if (window_) XDestroyWindow(dpy_, window_);
        if (colormap_) XFreeColormap(dpy_, colormap_);
        XCloseDisplay(dpy_);
    }

    // An empty text when it is ready, else why not.
    std::string open(int width, int height) {
        w_ = static_cast<unsigned>(width);
        h_ = static_cast<unsigned>(height);
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return "cannot open the display";
        if (!XShmQueryExtension(dpy_)) return "the display has no MIT-SHM";
        const int screen = DefaultScreen(dpy_);
        const Window root = RootWindow(dpy_, screen);
        XVisualInfo vi{};
        if (!XMatchVisualInfo(dpy_, screen, 32, TrueColor, &vi)) return "no 32-bit visual";
        colormap_ = XCreateColormap(dpy_, root, vi.visual, AllocNone);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.colormap = colormap_;
        attrs.border_pixel = 0;
        attrs.background_pixel = 0;
        // Top-left, clear of the overlay's bottom-right corner at both scales.
        window_ = XCreateWindow(dpy_, root, 0, 0, w_, h_, 0, 32, InputOutput, vi.visual,
                                CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel, &attrs);
        gc_ = XCreateGC(dpy_, window_, 0, nullptr);
        pixmap_ = XCreatePixmap(dpy_, window_, w_, h_, 32);
        XSetWindowBackgroundPixmap(dpy_, window_, pixmap_);
        XMapWindow(dpy_, window_);
        image_ = XShmCreateImage(dpy_, vi.visual, 32, ZPixmap, nullptr, &shm_, w_, h_);
        if (!image_) return "cannot make a shared image";
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h_, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return "no shared memory";
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return "cannot map shared memory";
        shm_.readOnly = False;
        attached_ = XShmAttach(dpy_, &shm_);
        if (!attached_) return "the server cannot attach the shared image";
        // Half-transparent grey, so the server handles a frame with content.
        std::fill_n(reinterpret_cast<std::uint32_t*>(image_->data),
                    static_cast<std::size_t>(image_->bytes_per_line) / 4 * h_, 0x80404040u);
        XSync(dpy_, False);
        return {};
    }

    void put() {
        XShmPutImage(dpy_, pixmap_, gc_, image_, 0, 0, 0, 0, w_, h_, False);
        XClearWindow(dpy_, window_);
        XSync(dpy_, False);
    }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Colormap colormap_ = 0;
    GC gc_ = nullptr;
    Pixmap pixmap_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
    unsigned w_ = 0, h_ = 0;
};

void present_time(lorvek::bench::Verdict& verdict) {
    lorvek::testing::XvfbSession xvfb(1920, 1080);
    auto window = X11Overlay::create([](const std::string&) {});
    auto renderer = Renderer::create(std::string(LORVEK_OVERLAY_FONTS), [](const std::string&) {});
    if (!window || !renderer) {
        const std::string why = window ? renderer.error() : window.error();
        std::printf("present: cannot set up (%s)\n", why.c_str());
        verdict.failed("overlay present, full stack", why);
        return;
    }
    (*window)->set_renderer(renderer->get());
    for (double scale : {1.0, 2.0}) {
        Presenter presenter;
        Frame full = full_stack(scale, system_now_ms());
        for (int i = 0; i < 20; ++i) presenter.present(**window, &full);  // warm caches and the surface
        if (!presenter.placement()) {
            std::printf("present: the overlay did not place its window at scale %.0f\n", scale);
            if (scale == 1.0) verdict.failed("overlay present, full stack", "the overlay did not place its window");
            continue;
        }
        const Placement at = *presenter.placement();
        BarePut bare;
        if (std::string why = bare.open(at.width, at.height); !why.empty()) {
            std::printf("present: cannot set up the bare hand-over (%s)\n", why.c_str());
            if (scale == 1.0) verdict.failed("overlay present, full stack", "baseline: " + why);
            continue;
        }
        for (int i = 0; i < 20; ++i) bare.put();
        // Samples alternate between the two so that load from elsewhere hits both alike.
        std::vector<double> a, b;
        for (int i = 0; i < 300; ++i) {
            auto t0 = Clock::now();
            presenter.present(**window, &full);
            a.push_back(ms_since(t0));
            t0 = Clock::now();
            bare.put();
            b.push_back(ms_since(t0));
        }
        const double figure = median(a), baseline = median(b);
        std::printf("present, full stack at scale %.0f (%dx%d): %.3f ms (baseline bare XShm put of that size %.3f ms, "
                    "ratio %.2f)\n",
                    scale, at.width, at.height, figure, baseline, figure / baseline);
        if (scale == 1.0) verdict.goal("overlay present, full stack", figure, baseline, "ms", "<= 2 ms", figure <= 2.0);
    }
}

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string>& argv, bool capture_out) {
    int in_fds[2], out_fds[2];
    if (pipe2(in_fds, O_CLOEXEC) != 0 || pipe2(out_fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fds[0], 0);
    if (capture_out) posix_spawn_file_actions_adddup2(&fa, out_fds[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Child c;
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in_fds[0]);
    close(out_fds[1]);
    c.in = in_fds[1];
    c.out = out_fds[0];
    return c;
}

void stop(Child& c) {
    if (c.in >= 0) close(c.in);
    if (c.out >= 0) close(c.out);
    c.in = c.out = -1;
    if (c.pid <= 0) return;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
}

void send(const Child& c, const std::string& line) {
    std::string s = line + "\n";
    (void)!::write(c.in, s.data(), s.size());
}

// Context switches of every thread of the process: each one is the process waking up or being woken.
// Context switches of every thread of a running process; -1 when it is not there (never started, or gone).
long switches(pid_t pid) {
    long total = 0;
    int tasks = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ++tasks;
        std::ifstream in(t.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return tasks > 0 ? total : -1;
}

const char* kStaticFrame = R"({"hud":{"state":"REC","elapsed":"00:42:17","presence":"6/8"},"alerts":[{"title":"Disk"}]})";

void idle_wakeups(lorvek::bench::Verdict& verdict) {
    lorvek::testing::XvfbSession xvfb(1920, 1080);
    Child overlay = spawn({LORVEK_OVERLAY_BIN, "--fonts", LORVEK_OVERLAY_FONTS}, false);
    Child cat = spawn({"cat"}, false);
    send(overlay, kStaticFrame);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    long o0 = switches(overlay.pid), c0 = switches(cat.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long o1 = switches(overlay.pid), c1 = switches(cat.pid);
    // A zombie still has its task folder: only a process that still runs counts.
    const bool overlay_ran = overlay.pid > 0 && o0 >= 0 && o1 >= 0 && ::waitpid(overlay.pid, nullptr, WNOHANG) == 0;
    const bool cat_ran = cat.pid > 0 && c0 >= 0 && c1 >= 0 && ::waitpid(cat.pid, nullptr, WNOHANG) == 0;
    stop(overlay);
    stop(cat);
    if (!overlay_ran || !cat_ran) {
        verdict.failed("overlay idle wake-ups", overlay_ran ? "the baseline cat did not run" : "the overlay did not run through the idle time");
        return;
    }
    long figure = o1 - o0, baseline = c1 - c0;
    std::printf("wake-ups in 10 s idle: %ld (baseline cat on a pipe %ld)\n", figure, baseline);
    verdict.goal("overlay idle wake-ups", static_cast<double>(figure), static_cast<double>(baseline), "switches", "0", figure == 0);
}

void line_to_pixels() {
    lorvek::testing::XvfbSession xvfb(1920, 1080);
    Display* dpy = XOpenDisplay(nullptr);
    Child overlay = spawn({LORVEK_OVERLAY_BIN, "--fonts", LORVEK_OVERLAY_FONTS}, false);
    auto frame = [](const char* dot) {
        return std::string(R"({"hud":{"dot":")") + dot + R"(","state":"REC","elapsed":"00:00:01"}})";
    };
    send(overlay, frame("#FF0000"));
    Window win = 0;
    for (int i = 0; i < 500 && !win; ++i) {
        Window r, p, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(dpy, DefaultRootWindow(dpy), &r, &p, &kids, &n);
        for (unsigned k = 0; k < n; ++k) {
            XWindowAttributes a;
            char* name = nullptr;
            if (XFetchName(dpy, kids[k], &name) && name) {
                if (std::string(name) == kWindowTitle && XGetWindowAttributes(dpy, kids[k], &a) && a.map_state == IsViewable)
                    win = kids[k];
                XFree(name);
            }
        }
        if (kids) XFree(kids);
        if (!win) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!win) {
        std::printf("line to pixels: the overlay window did not appear\n");
        stop(overlay);
        XCloseDisplay(dpy);
        return;
    }
    auto dot_red = [&] {
        XImage* img = XGetImage(dpy, win, 25, 26, 1, 1, AllPlanes, ZPixmap);
        if (!img) return -1;
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return static_cast<int>((p >> 16) & 0xFF);
    };
    std::vector<double> samples;
    for (int i = 0; i < 60; ++i) {
        const bool to_green = i % 2 == 0;
        auto t0 = Clock::now();
        send(overlay, frame(to_green ? "#00FF00" : "#FF0000"));
        for (int k = 0; k < 20000; ++k) {
            int red = dot_red();
            if (to_green ? red == 0 : red == 255) break;
        }
        samples.push_back(ms_since(t0));
    }
    stop(overlay);
    XCloseDisplay(dpy);

    Child cat = spawn({"cat"}, true);
    std::vector<double> base;
    for (int i = 0; i < 60; ++i) {
        auto t0 = Clock::now();
        send(cat, "x");
        char buf[8];
        (void)!::read(cat.out, buf, sizeof buf);
        base.push_back(ms_since(t0));
    }
    stop(cat);
    double figure = median(samples), baseline = median(base);
    std::printf("stdin line to pixels: %.3f ms median (baseline line through cat %.3f ms, ratio %.1f)\n", figure,
                baseline, figure / baseline);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    lorvek::bench::Verdict verdict;
    present_time(verdict);
    line_to_pixels();
    idle_wakeups(verdict);
    return verdict.exit_status();
}
