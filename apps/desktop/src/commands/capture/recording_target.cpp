/*
 * Resolves the configured source id in two ways. The target lookups compare it as text with each
 * target's decimal id, while the grabber source parses it to a number first. So "+7" or "007" can
 * name display 7 for the grabber but matches nothing in the lookups.
 */
#include "commands/capture/recording_target.hpp"

#include <string_view>

namespace lorvek::commands::capture {

using platform::CaptureTarget;
using platform::CaptureTargetKind;

std::optional<std::uint64_t> parse_source_number(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    std::string_view s = *id;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently to another id.
        // With v at 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and
        // passes; a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
// Takes the list by value so that the match can be moved out of it.
std::optional<CaptureTarget> find_target(std::vector<CaptureTarget> targets, CaptureTargetKind kind, const std::string& id) {
    for (auto& t : targets)
        if (t.kind == kind && std::to_string(t.id) == id) return std::move(t);
    return std::nullopt;
}
}  // namespace

std::optional<CaptureTarget> find_display_target(std::vector<CaptureTarget> targets, const std::string& id) {
    return find_target(std::move(targets), CaptureTargetKind::display, id);
}

std::optional<CaptureTarget> find_window_target(std::vector<CaptureTarget> targets, const std::string& id) {
    return find_target(std::move(targets), CaptureTargetKind::window, id);
}

std::optional<X11GrabSource> grabber_source(const RecordingConfig& config) {
    std::string display = platform::capture_display_name();
    if (display.empty() || config.video_source_kind == VideoSourceKind::portal) return std::nullopt;
    auto number = parse_source_number(config.video_source_id);
    if (config.video_source_kind == VideoSourceKind::window) {
        // A window has no fallback: without a readable number there is nothing to grab.
        if (!number) return std::nullopt;
        return X11GrabSource{display, true, *number, 0, 0, 0, 0};
    }
    // Monitor and region (recorded as its whole monitor) need the monitor's rectangle.
    auto targets = platform::list_capture_targets();
    if (!targets) return std::nullopt;
    for (const auto& t : *targets) {
        if (t.kind != CaptureTargetKind::display) continue;
        // With no number the first display listed is taken; with one, only the display of that id.
        if (!number || t.id == *number) return X11GrabSource{display, false, 0, t.x, t.y, t.width, t.height};
    }
    return std::nullopt;
}

}  // namespace lorvek::commands::capture
