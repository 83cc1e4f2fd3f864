/*
 * Draws overlay frames on a Wayland layer-shell surface through GTK, and answers the probe for
 * that backend. Both entry points first try to make the surface and return no value when that
 * fails, which leaves the caller free to use X11. In a normal run the shared frame loop works
 * through LayerLoop, whose wait runs GTK's main context. Painting renders the frame off screen,
 * sets anchor, margins and size, copies the pixels into a kept cairo image and queues a redraw;
 * the draw callback later serves that image. Outputs can be picked only after the monitor lists
 * have been filled.
 */
#include "wayland/layer_overlay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "src/diag.hpp"
#include "src/frame_loop.hpp"
#include "src/monitors.hpp"

namespace lorvek::overlay {

// GTK's draw signal holds a raw pointer to this object, so it must keep its address for as long as
// the window lives.
struct LayerOverlay::Impl {
    GtkWidget* window = nullptr;
    cairo_surface_t* picture = nullptr;  // the last painted frame, at the output's pixel size
    Placement placement;
    std::vector<MonitorInfo> monitors;
    // The same index must mean the same output in both lists, so they are cleared and filled
    // together. The pointers are borrowed from GDK's display.
    std::vector<GdkMonitor*> gdk_monitors;  // in the order of `monitors`
    // Null means that the compositor chooses the output.
    GdkMonitor* on_monitor = nullptr;
    // Device pixels of `picture` per GTK logical unit.
    int scale = 1;
    bool shown = false;

    ~Impl() {
        if (picture) cairo_surface_destroy(picture);
        if (window) gtk_widget_destroy(window);
    }

    static gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // SOURCE replaces what is there, alpha included, so painting a transparent colour really
        // clears the window. With the default operator it would change nothing.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        if (self->picture) {
            // GTK draws in logical units, so a picture made at scale 2 is shrunk by half to land
            // one to one on the output's pixels.
            cairo_scale(cr, 1.0 / self->scale, 1.0 / self->scale);
            cairo_set_source_surface(cr, self->picture, 0, 0);
            cairo_paint(cr);
        }
        return TRUE;
    }

    // Every click goes through: the input region is empty. It has to be set on the shown window.
    void pass_input_through() {
        GdkWindow* gdk = gtk_widget_get_window(window);
        // There is no GdkWindow before the widget is realized, and the call then does nothing.
        if (!gdk) return;
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, none, 0, 0);
        cairo_region_destroy(none);
    }
};

LayerOverlay::LayerOverlay(Reporter report) : impl_(std::make_unique<Impl>()), report_(std::move(report)) {}
LayerOverlay::~LayerOverlay() = default;

std::expected<std::unique_ptr<LayerOverlay>, std::string> LayerOverlay::create(Reporter report) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    if (wayland == nullptr || wayland[0] == '\0') return std::unexpected(std::string("no Wayland display"));
    // Has to come before GTK is initialised. Otherwise GTK could open an X11 display, where there
    // is no layer shell.
    gdk_set_allowed_backends("wayland");
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the Wayland display"));
    if (!gtk_layer_is_supported()) return std::unexpected(std::string("the compositor has no layer shell"));

    std::unique_ptr<LayerOverlay> self(new LayerOverlay(std::move(report)));
    Impl& w = *self->impl_;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Lorvek overlay");
    // The window must become a layer surface before it is first realized.
    gtk_layer_init_for_window(GTK_WINDOW(w.window));
    gtk_layer_set_namespace(GTK_WINDOW(w.window), "lorvek-overlay");
    gtk_layer_set_layer(GTK_WINDOW(w.window), GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(GTK_WINDOW(w.window), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    // Placed from the output's own edges, over any panel's reserved space.
    gtk_layer_set_exclusive_zone(GTK_WINDOW(w.window), -1);
    GdkScreen* screen = gtk_widget_get_screen(w.window);
    // Without an alpha channel the cleared parts would not be see-through. The visual is also set
    // before the window is realized.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.window, rgba);
    gtk_widget_set_app_paintable(w.window, TRUE);
    g_signal_connect(w.window, "draw", G_CALLBACK(Impl::draw), &w);
    return self;
}

std::vector<MonitorInfo> LayerOverlay::enumerate_monitors() {
    Impl& w = *impl_;
    w.monitors.clear();
    w.gdk_monitors.clear();
    GdkDisplay* display = gdk_display_get_default();
    int n = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        // Kept at 1 or more because it is later used as a divisor.
        int scale = std::max(gdk_monitor_get_scale_factor(m), 1);
        MonitorInfo info;
        if (const char* model = gdk_monitor_get_model(m); model && *model) info.name = model;
        // The layout works in the output's pixels; GTK gives its logical size.
        info.x = g.x * scale;
        info.y = g.y * scale;
        info.width = g.width * scale;
        info.height = g.height * scale;
        // The scale travels inside the dpi: an output of 1280x720 at scale 2 becomes 2560x1440
        // with dpi 192, and paint gets the 2 back as 192 / 96.
        info.dpi = 96u * static_cast<unsigned>(scale);
        // GTK's first output stands in as the primary one.
        info.primary = i == 0;
        w.monitors.push_back(info);
        w.gdk_monitors.push_back(m);
    }
    return w.monitors;
}

void LayerOverlay::move_resize(const Placement& placement) { impl_->placement = placement; }

// Shown by the paint that follows, once the window has its place and size.
void LayerOverlay::show() {}

// Clearing `shown` is what makes the next paint map the window again.
void LayerOverlay::hide() {
    gtk_widget_hide(impl_->window);
    impl_->shown = false;
}

std::expected<void, std::string> LayerOverlay::paint(const Placement& at, const Frame& frame, const Layout& layout) {
    // The renderer is not owned here; set_renderer has to supply it before the first paint.
    if (!renderer_) return std::unexpected(std::string("no renderer"));
    Impl& w = *impl_;
    auto view = renderer_->paint(frame, layout);
    if (!view) return std::unexpected(view.error());

    // The output: the one the frame names, else the compositor's choice (the focused one, where the
    // game is). Margins come from the corner the frame is anchored to.
    auto chosen = pick_monitor(w.monitors, frame.monitor);
    GdkMonitor* target = nullptr;
    // A pick that does not carry the requested name is not forced on the compositor: the target
    // stays null. The picked entry still supplies the geometry and scale below.
    if (frame.monitor && chosen && w.monitors[*chosen].name == frame.monitor) target = w.gdk_monitors[*chosen];
    const MonitorInfo mon = chosen ? w.monitors[*chosen] : MonitorInfo{};
    const int scale = chosen ? std::max<int>(static_cast<int>(mon.dpi / 96u), 1) : 1;
    if (target != w.on_monitor) {
        gtk_layer_set_monitor(GTK_WINDOW(w.window), target);
        w.on_monitor = target;
    }
    const bool right = frame.anchor == Anchor::TopRight || frame.anchor == Anchor::BottomRight;
    const bool bottom = frame.anchor == Anchor::BottomLeft || frame.anchor == Anchor::BottomRight;
    GtkWindow* win = GTK_WINDOW(w.window);
    // Exactly one horizontal and one vertical edge is anchored. The opposite edge is switched off
    // explicitly because the anchor may have changed since the last frame.
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, !right);
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_RIGHT, right);
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, !bottom);
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_BOTTOM, bottom);
    // The margin is the gap from the anchored edge, in device pixels. On a 2560-wide output at x
    // 0, a right-anchored window ending at 2520 leaves 40, which is 20 logical units at scale 2.
    // Negative gaps become 0.
    const int mx = right ? (mon.x + mon.width) - (at.x + at.width) : at.x - mon.x;
    const int my = bottom ? (mon.y + mon.height) - (at.y + at.height) : at.y - mon.y;
    gtk_layer_set_margin(win, right ? GTK_LAYER_SHELL_EDGE_RIGHT : GTK_LAYER_SHELL_EDGE_LEFT, std::max(mx, 0) / scale);
    gtk_layer_set_margin(win, bottom ? GTK_LAYER_SHELL_EDGE_BOTTOM : GTK_LAYER_SHELL_EDGE_TOP, std::max(my, 0) / scale);
    // A layer window sized only by a default size never draws: the content asks for its size.
    const int lw = std::max((view->width + scale - 1) / scale, 1), lh = std::max((view->height + scale - 1) / scale, 1);
    gtk_widget_set_size_request(w.window, lw, lh);
    gtk_window_resize(win, lw, lh);

    // The image is kept between frames and made again only when the size changes.
    if (!w.picture || cairo_image_surface_get_width(w.picture) != view->width ||
        cairo_image_surface_get_height(w.picture) != view->height) {
        if (w.picture) cairo_surface_destroy(w.picture);
        w.picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(view->width, 1), std::max(view->height, 1));
        // Cairo returns an error surface, not null, when it fails. Resetting the pointer keeps the
        // draw callback off it and lets the next paint try again.
        if (cairo_surface_status(w.picture) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(w.picture);
            w.picture = nullptr;
            return std::unexpected(std::string("out of memory for the window's image"));
        }
    }
    // Cairo requires a flush before its pixels are written directly and a mark_dirty afterwards,
    // or it may go on using stale content.
    cairo_surface_flush(w.picture);
    unsigned char* dst = cairo_image_surface_get_data(w.picture);
    const int dst_stride = cairo_image_surface_get_stride(w.picture);
    // Copied row by row because the two images may have different strides; a pixel takes 4 bytes.
    for (int y = 0; y < view->height; ++y)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * dst_stride, view->data + static_cast<std::ptrdiff_t>(y) * view->stride,
                    static_cast<std::size_t>(view->width) * 4);
    cairo_surface_mark_dirty(w.picture);
    w.scale = scale;
    // The window is mapped only now, when its place, size and picture are ready.
    if (!w.shown) {
        gtk_widget_show_all(w.window);
        w.shown = true;
    }
    // Comes after the show, since the region needs the GdkWindow, and is repeated with every
    // paint.
    w.pass_input_through();
    // This only queues the drawing; it happens when the loop's wait next runs the main context.
    gtk_widget_queue_draw(w.window);
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// The layer surface's share of the frame loop: GTK's main context run while it waits, which draws
// the queued frames and handles the compositor's events.
class LayerLoop final : public LoopPlatform {
public:
    // GTK must already have its display open, so the overlay is created before this object.
    explicit LayerLoop(LayerOverlay& overlay) : overlay_(overlay) {
        // The compositor going away ends GTK's display; the run ends as the X11 one does when its
        // connection breaks.
        closed_handler_ = g_signal_connect(gdk_display_get_default(), "closed", G_CALLBACK(on_closed), this);
    }
    ~LayerLoop() override {
        if (GdkDisplay* display = gdk_display_get_default()) g_signal_handler_disconnect(display, closed_handler_);
    }
    LayerLoop(const LayerLoop&) = delete;
    LayerLoop& operator=(const LayerLoop&) = delete;

    PresentTarget& surface() override { return overlay_; }

    // Runs GTK until the descriptor is readable, the deadline passes or the display closes.
    // Without a deadline there is no timer. `pending` lives on this stack frame, so both sources
    // must be removed before returning.
    Waited wait(int wake_fd, Deadline deadline) override {
        Pending pending;
        const guint watch = g_unix_fd_add(wake_fd, G_IO_IN, on_wake, &pending);
        guint timer = 0;
        if (deadline) {
            // Rounded up, so 0.4 ms left waits 1 ms; rounding down would wake before the deadline.
            // A deadline already past gives 0.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timer = g_timeout_add(static_cast<guint>(std::max<long long>(left, 0)), on_timer, &pending);
        }
        while (!pending.woken && !pending.timed_out && !gone_) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(watch);
        if (timer) g_source_remove(timer);
        // A closed display wins over the other results, and a wake-up wins over a timeout that
        // came with it.
        if (gone_) return Waited::DisplayGone;
        return pending.woken ? Waited::Woken : Waited::TimedOut;
    }

private:
    struct Pending {
        bool woken = false;
        bool timed_out = false;
    };
    // Both sources stay until the wait removes them.
    static gboolean on_wake(gint, GIOCondition, gpointer data) {
        static_cast<Pending*>(data)->woken = true;
        return G_SOURCE_CONTINUE;
    }
    static gboolean on_timer(gpointer data) {
        static_cast<Pending*>(data)->timed_out = true;
        return G_SOURCE_CONTINUE;
    }
    static void on_closed(GdkDisplay*, gboolean, gpointer data) { static_cast<LayerLoop*>(data)->gone_ = true; }

    LayerOverlay& overlay_;
    gulong closed_handler_ = 0;
    bool gone_ = false;
};

std::unique_ptr<LayerOverlay> open_layer() {
    auto window = LayerOverlay::create(diag);
    if (!window) {
        diag("no layer surface (" + window.error() + "); drawing through X11 instead");
        return nullptr;
    }
    return std::move(*window);
}

}  // namespace

// No value means no layer surface could be made, 1 that the renderer failed; otherwise the frame
// loop's status is returned.
std::optional<int> run_layer_overlay(const std::optional<std::string>& fonts) {
    std::unique_ptr<LayerOverlay> window = open_layer();
    if (!window) return std::nullopt;
    auto renderer = Renderer::create(fonts, diag);
    if (!renderer) {
        diag("cannot make a drawing surface: " + renderer.error());
        return 1;
    }
    window->set_renderer(renderer->get());
    int status = 1;
    {
        // The inner scope ends the loop object, and with it the signal handler that points at it,
        // before the window is destroyed.
        LayerLoop loop(*window);
        status = run_frame_loop(loop, STDIN_FILENO, diag);
    }
    // The window goes first because it still holds the plain pointer to the renderer.
    window.reset();
    renderer->reset();
    return status;
}

// Needs the surface only to prove that this backend works; no frame is painted and no renderer is
// made here.
std::optional<int> run_layer_probe(const std::optional<std::string>& fonts) {
    std::unique_ptr<LayerOverlay> window = open_layer();
    if (!window) return std::nullopt;
    const std::vector<MonitorInfo> monitors = window->enumerate_monitors();
    report_missing_faces(fonts, diag);
    // No capture exclusion exists on Wayland either; the HUD sits on its own layer surface.
    return print_probe("wayland", false, true, monitors, diag);
}

}  // namespace lorvek::overlay
