/*
 * Runs the HUD in an X11 window, or reports what the display offers. The run path opens the
 * window, lends it a renderer and passes it, through a small platform adapter, to the shared frame
 * loop, which reads standard input. The probe path opens the same window but makes no renderer.
 * Either path returns 1 when the window cannot be made.
 */
#include "x11/run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "render/renderer.hpp"
#include "src/diag.hpp"
#include "src/frame_loop.hpp"
#include "src/monitors.hpp"
#include "x11/x11_overlay.hpp"

namespace lorvek::overlay {
namespace {

using Clock = std::chrono::steady_clock;

// The X11 window's share of the frame loop: its connection's events handled while it waits.
class X11Loop final : public LoopPlatform {
public:
    explicit X11Loop(X11Overlay& overlay) : overlay_(overlay) {}
    PresentTarget& surface() override { return overlay_; }

    // Xlib may already have read events into its own queue, where poll cannot see them, so the
    // queue is emptied before each poll. An X event alone just sends the loop round again.
    Waited wait(int wake_fd, Deadline deadline) override {
        for (;;) {
            overlay_.drain_events();
            int timeout = -1;
            if (deadline) {
                // Rounded up so that poll does not return early and spin: 0.4 ms left gives 1, not
                // 0. A deadline already past gives 0, which polls without blocking.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                timeout = static_cast<int>(std::max<long long>(left, 0));
            }
            pollfd p[2] = {{overlay_.connection_fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(p, 2, timeout) < 0) {
                if (errno == EINTR) continue;
                return Waited::DisplayGone;  // it cannot wait any more: end as a lost connection does
            }
            if ((p[0].revents & (POLLERR | POLLHUP)) != 0) return Waited::DisplayGone;
            if ((p[1].revents & POLLIN) != 0) return Waited::Woken;
            if (deadline && Clock::now() >= *deadline) return Waited::TimedOut;
        }
    }

private:
    X11Overlay& overlay_;
};

// Both modes make the window first and tell that X11 cannot keep it out of a capture.
std::unique_ptr<X11Overlay> open_window(int status_if_display_lost) {
    // Set before the connection opens, as the handler may need it from then on.
    set_lost_display_status(status_if_display_lost);
    auto window = X11Overlay::create(diag);
    if (!window) {
        diag("cannot make a window: " + window.error());
        return nullptr;
    }
    diag(kCaptureWarning);
    return std::move(*window);
}

}  // namespace

int run_overlay(const std::optional<std::string>& fonts) {
    std::unique_ptr<X11Overlay> window = open_window(0);
    if (!window) return 1;
    if (!window->compositor_running()) diag(kNoCompositorWarning);

    auto renderer = Renderer::create(fonts, diag);
    if (!renderer) {
        diag("cannot make a drawing surface: " + renderer.error());
        return 1;
    }
    window->set_renderer(renderer->get());
    X11Loop loop(*window);
    const int status = run_frame_loop(loop, STDIN_FILENO, diag);
    // The window holds a plain pointer to the renderer, so it goes first; scope exit would destroy
    // the renderer first.
    window.reset();
    renderer->reset();
    return status;
}

int run_probe(const std::optional<std::string>& fonts) {
    std::unique_ptr<X11Overlay> window = open_window(1);
    if (!window) return 1;
    const std::vector<MonitorInfo> monitors = window->enumerate_monitors();
    report_missing_faces(fonts, diag);
    return print_probe("x11", window->exclude_from_capture(), false, monitors, diag);
}

}  // namespace lorvek::overlay
