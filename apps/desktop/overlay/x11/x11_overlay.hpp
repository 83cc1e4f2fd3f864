// The overlay window on X11: a 32-bit ARGB override-redirect window with an empty input shape, so
// every click goes to the window beneath; displays from XRandR; pixels handed over through XShm.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "render/renderer.hpp"
#include "src/present.hpp"

namespace lorvek::overlay {

inline constexpr const char* kWindowTitle = "Lorvek overlay";
inline constexpr const char* kCaptureWarning =
    "X11 cannot keep the overlay out of a screen capture; recordings of this screen will show the HUD";
inline constexpr const char* kNoCompositorWarning =
    "no compositing manager runs on this display; the overlay is drawn over black rather than see-through";

class X11Overlay final : public PresentTarget {
public:
    static std::expected<std::unique_ptr<X11Overlay>, std::string> create(Reporter report);
    ~X11Overlay() override;
    X11Overlay(const X11Overlay&) = delete;
    X11Overlay& operator=(const X11Overlay&) = delete;

    void set_renderer(Renderer* renderer) { renderer_ = renderer; }
    int connection_fd() const;
    // Handles whatever the server sent; returns false when the connection is gone.
    bool drain_events();
    // True when a compositing manager holds the screen's selection.
    bool compositor_running() const;
    unsigned long window_id() const { return window_; }
    bool exclude_from_capture() const { return false; }

    std::vector<MonitorInfo> enumerate_monitors() override;
    void move_resize(const Placement& placement) override;
    void show() override;
    void hide() override;
    std::expected<void, std::string> paint(const Placement& at, const Frame& frame, const Layout& layout) override;
    void raise() override;
    double now_ms() override { return system_now_ms(); }
    TextMeasure& measure() override { return *renderer_; }
    void report(const std::string& text) override { report_(text); }

private:
    struct Impl;
    explicit X11Overlay(Reporter report);
    std::unique_ptr<Impl> impl_;
    Reporter report_;
    Renderer* renderer_ = nullptr;
    unsigned long window_ = 0;
};

// The exit status when the connection to the X server breaks: the run loop ends as when its message
// retrieval fails (0); the probe has nothing to print (1).
void set_lost_display_status(int status);

// The DPI the desktop asks for (Xft.dpi), else 96.
unsigned xft_dpi_from_resources(const std::string& resources);

}  // namespace lorvek::overlay
