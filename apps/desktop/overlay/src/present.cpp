/*
 * Each present runs the whole chain: list the displays, pick one, lay out the frame, place the
 * window, paint and raise it. With no frame, no display or no items the window is hidden and no
 * timer is asked for. The placement and the shown flag persist between calls, so the window is
 * moved or shown only on a change.
 */
#include "present.hpp"

#include <chrono>

namespace lorvek::overlay {

double system_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    double ms = std::chrono::duration<double, std::milli>(since).count();
    return ms > 0 ? ms : 0;
}

void Presenter::hide(PresentTarget& target) {
    if (shown_) {
        target.hide();
        shown_ = false;
    }
    // Forgetting the placement makes the next present move the window again, even to the same
    // rectangle.
    placement_.reset();
}

Placement Presenter::place(PresentTarget& target, const MonitorInfo& monitor, const LayoutBox& box) {
    Placement p = placement_for(monitor, box);
    if (!placement_ || !(*placement_ == p)) {
        target.move_resize(p);
        placement_ = p;
    }
    if (!shown_) {
        target.show();
        shown_ = true;
    }
    return p;
}

std::optional<std::uint32_t> Presenter::present(PresentTarget& target, const Frame* frame) {
    if (!frame) {
        hide(target);
        return std::nullopt;
    }
    monitors_ = target.enumerate_monitors();
    auto chosen = pick_monitor(monitors_, frame->monitor);
    if (!chosen) {
        hide(target);
        return std::nullopt;
    }
    const MonitorInfo& monitor = monitors_[*chosen];
    // One clock reading serves both layout and timer, so they judge the toasts at the same
    // instant.
    const double now = target.now_ms();
    const double scale = pixel_scale(monitor.height, monitor.dpi, frame->scale);
    Layout layout = layout_frame(*frame, scale, now, target.measure(), ItemBounds{monitor.width, monitor.height});
    if (layout.items.empty()) {
        hide(target);
        return std::nullopt;
    }
    Placement at = place(target, monitor, layout.box);
    if (auto painted = target.paint(at, *frame, layout); !painted) {
        if (painted.error() != last_error_) target.report("cannot draw this frame: " + painted.error());
        // A failed paint still leads to the raise and the timer below, so the next present can try
        // again.
        last_error_ = painted.error();
    } else {
        last_error_.clear();
    }
    target.raise();
    return timer_delay_ms(next_deadline(frame->toasts, now), now);
}

}  // namespace lorvek::overlay
