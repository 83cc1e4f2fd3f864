/*
 * Chooses a display, turns an anchored box into a position on it, and writes the probe's
 * description of the displays. print_probe chains the probe's steps: pick_monitor with no name,
 * describe_monitors, probe_json, then standard output. The saturating conversions here also serve
 * the layout code, so oversized values stop at the 32-bit limits.
 */
#include "monitors.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

namespace lorvek::overlay {

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    // Range is checked before the cast, since converting an out-of-range double to an integer is
    // undefined.
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t saturate_i32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t round_i32(double v) { return saturate_i32(std::round(v)); }

std::optional<std::size_t> pick_monitor(const std::vector<MonitorInfo>& monitors,
                                        const std::optional<std::string>& name) {
    // A name that matches no display is not an error; the choice falls through to the primary one.
    if (name) {
        for (std::size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].name && *monitors[i].name == *name) return i;
    }
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary) return i;
    if (!monitors.empty()) return 0;
    return std::nullopt;
}

// Right and bottom anchors measure back from the far edge. On a 1920 by 1080 display at x 1920, y
// 0, a 468 by 112 box with margins 16 and 24 at the bottom right lands at x 3356, y 944.
Placement placement_for(const MonitorInfo& m, const LayoutBox& box) {
    // Sums in 64 bits so no display or box can wrap the position around.
    std::int64_t x = anchor_is_right(box.anchor)
                         ? std::int64_t{m.x} + m.width - (std::int64_t{box.margin_x} + box.width)
                         : std::int64_t{m.x} + box.margin_x;
    std::int64_t y = anchor_is_bottom(box.anchor)
                         ? std::int64_t{m.y} + m.height - (std::int64_t{box.margin_y} + box.height)
                         : std::int64_t{m.y} + box.margin_y;
    return Placement{saturate_i32(x), saturate_i32(y), box.width, box.height};
}

std::vector<ProbeMonitor> describe_monitors(const std::vector<MonitorInfo>& monitors,
                                            std::optional<std::size_t> chosen) {
    std::vector<ProbeMonitor> out;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorInfo& m = monitors[i];
        double factor = m.dpi != 0 ? m.dpi / 96.0 : 1.0;
        ProbeMonitor p;
        // The reported factor is a whole number, but the sizes use the exact one: a 2560 wide
        // display at 144 dpi reports a factor of 2 and a width of 1707.
        p.scale_factor = m.dpi != 0 ? round_i32(factor) : 1;
        p.width = round_i32(m.width / factor);
        p.height = round_i32(m.height / factor);
        p.name = m.name;
        // Marks the display that was picked, not the system's flag, so the first display is marked
        // when none is flagged primary.
        p.primary = chosen && *chosen == i;
        out.push_back(std::move(p));
    }
    return out;
}

std::string probe_json(const std::string& backend, bool exclude_from_capture,
                       const std::vector<ProbeMonitor>& monitors, bool layer_shell) {
    nlohmann::ordered_json report;
    report["backend"] = backend;
    report["layer_shell"] = layer_shell;
    report["exclude_from_capture"] = exclude_from_capture;
    // Set explicitly so that an empty list prints as [] and not null.
    report["monitors"] = nlohmann::ordered_json::array();
    for (const auto& m : monitors) {
        nlohmann::ordered_json entry;
        entry["name"] = m.name ? nlohmann::ordered_json(*m.name) : nlohmann::ordered_json(nullptr);
        entry["width"] = m.width;
        entry["height"] = m.height;
        entry["scale_factor"] = m.scale_factor;
        entry["primary"] = m.primary;
        report["monitors"].push_back(std::move(entry));
    }
    // Output names are bytes from the X server; dump() throws on invalid UTF-8, which the caller reports.
    return report.dump();
}

int print_probe(const std::string& backend, bool exclude_from_capture, bool layer_shell,
                const std::vector<MonitorInfo>& monitors, const std::function<void(const std::string&)>& report) {
    std::string line;
    // The line is built in full before writing, so a failure here leaves standard output
    // untouched.
    try {
        line = probe_json(backend, exclude_from_capture, describe_monitors(monitors, pick_monitor(monitors, std::nullopt)),
                          layer_shell);
    } catch (const std::exception& e) {
        report(std::string("cannot describe this display: ") + e.what());
        return 1;
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace lorvek::overlay
