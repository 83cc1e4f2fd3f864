// Displays, the choice of display for a frame, and where the window goes on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame.hpp"

namespace lorvek::overlay {

struct MonitorInfo {
    std::optional<std::string> name;
    std::int32_t x = 0, y = 0, width = 0, height = 0;  // physical pixels, the whole display
    std::uint32_t dpi = 96;
    bool primary = false;
};

struct Placement {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
};

struct LayoutBox {
    std::int32_t width = 0, height = 0, margin_x = 0, margin_y = 0;
    Anchor anchor = Anchor::BottomRight;
};

struct ProbeMonitor {
    std::optional<std::string> name;
    std::int32_t width = 0, height = 0, scale_factor = 1;
    bool primary = false;
};

// The first display named `name`, else the primary, else the first; none for an empty list.
std::optional<std::size_t> pick_monitor(const std::vector<MonitorInfo>& monitors,
                                        const std::optional<std::string>& name);

// The window's top-left corner for a box anchored in a corner of the display.
Placement placement_for(const MonitorInfo& monitor, const LayoutBox& box);

std::vector<ProbeMonitor> describe_monitors(const std::vector<MonitorInfo>& monitors,
                                            std::optional<std::size_t> chosen);

// The probe's one compact JSON line (without the newline).
std::string probe_json(const std::string& backend, bool exclude_from_capture,
                       const std::vector<ProbeMonitor>& monitors, bool layer_shell = false);

// Probe mode's answer: the probe's line on standard output, for the display the frames would take by
// default. 0, or 1 when the displays cannot be described (reported).
int print_probe(const std::string& backend, bool exclude_from_capture, bool layer_shell,
                const std::vector<MonitorInfo>& monitors, const std::function<void(const std::string&)>& report);

// Rounds half away from zero into a signed 32-bit value, saturating; NaN gives 0.
std::int32_t round_i32(double v);
std::int32_t saturate_i32(double v);
std::int32_t saturate_i32(std::int64_t v);

}  // namespace lorvek::overlay
