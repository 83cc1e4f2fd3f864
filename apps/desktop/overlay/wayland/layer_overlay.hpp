// The overlay on Wayland: a GTK window made a layer surface (gtk-layer-shell) on the compositor's
// overlay layer, above normal and fullscreen windows, taking no keyboard focus and with an empty input
// region, so every click reaches the window beneath. Where the compositor has no layer shell, there is
// none: the program falls back to its X11 window under XWayland.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/renderer.hpp"
#include "src/present.hpp"

namespace lorvek::overlay {

class LayerOverlay final : public PresentTarget {
public:
    // Fails when there is no Wayland display or its compositor has no layer shell.
    static std::expected<std::unique_ptr<LayerOverlay>, std::string> create(Reporter report);
    ~LayerOverlay() override;
    LayerOverlay(const LayerOverlay&) = delete;
    LayerOverlay& operator=(const LayerOverlay&) = delete;

    void set_renderer(Renderer* renderer) { renderer_ = renderer; }

    std::vector<MonitorInfo> enumerate_monitors() override;
    void move_resize(const Placement& placement) override;
    void show() override;
    void hide() override;
    std::expected<void, std::string> paint(const Placement& at, const Frame& frame, const Layout& layout) override;
    void raise() override {}  // the overlay layer is above every window already
    double now_ms() override { return system_now_ms(); }
    TextMeasure& measure() override { return *renderer_; }
    void report(const std::string& text) override { report_(text); }

private:
    struct Impl;
    explicit LayerOverlay(Reporter report);
    std::unique_ptr<Impl> impl_;
    Reporter report_;
    Renderer* renderer_ = nullptr;
};

// Run mode on the layer shell; none when the compositor has none (the caller falls back to X11).
std::optional<int> run_layer_overlay(const std::optional<std::string>& fonts);
// Probe mode on the layer shell; none likewise.
std::optional<int> run_layer_probe(const std::optional<std::string>& fonts);

}  // namespace lorvek::overlay
