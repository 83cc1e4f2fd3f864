// The present step: choose the display, lay the frame out, place the window, paint, and say when
// the next present is due. The window system sits behind PresentTarget.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "canvas.hpp"
#include "frame.hpp"
#include "layout.hpp"
#include "monitors.hpp"

namespace lorvek::overlay {

class PresentTarget {
public:
    virtual ~PresentTarget() = default;
    virtual std::vector<MonitorInfo> enumerate_monitors() = 0;
    virtual void move_resize(const Placement& placement) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Draws the layout and hands it to the window at `at`.
    virtual std::expected<void, std::string> paint(const Placement& at, const Frame& frame, const Layout& layout) = 0;
    virtual void raise() = 0;
    virtual double now_ms() = 0;
    virtual TextMeasure& measure() = 0;
    virtual void report(const std::string& text) = 0;
};

class Presenter {
public:
    // Presents `frame` (or hides the window when there is none) and returns the redraw timer's delay
    // in milliseconds, or none for no timer.
    std::optional<std::uint32_t> present(PresentTarget& target, const Frame* frame);

    const std::optional<Placement>& placement() const { return placement_; }
    bool shown() const { return shown_; }
    const std::vector<MonitorInfo>& monitors() const { return monitors_; }

private:
    void hide(PresentTarget& target);
    Placement place(PresentTarget& target, const MonitorInfo& monitor, const LayoutBox& box);

    std::optional<Placement> placement_;
    bool shown_ = false;
    std::vector<MonitorInfo> monitors_;
    std::string last_error_;  // a drawing error that repeats on every present is reported once
};

// Milliseconds since the Unix epoch with the sub-millisecond part; 0 before the epoch.
double system_now_ms();

}  // namespace lorvek::overlay
