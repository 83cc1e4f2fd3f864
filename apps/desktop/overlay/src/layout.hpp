// The layout pass: element boxes, toast animation, the window's size and margins, and when the next
// present is due. Pure: everything follows from the frame, the display and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "canvas.hpp"
#include "frame.hpp"
#include "monitors.hpp"

namespace lorvek::overlay {

enum class ItemKind { Hud, Night, Alert, Toast };

struct LayoutItem {
    ItemKind kind = ItemKind::Hud;
    std::uint64_t index = 0;
    double alpha = 1;
    double slide = 0;  // device pixels, toward the anchored screen edge
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct Layout {
    std::vector<LayoutItem> items;
    double scale = 1;
    double hair = 1;
    LayoutBox box;
};

// The largest box one element may take, in device pixels: its display's size.
struct ItemBounds {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

inline constexpr double kMinUserScale = 0.75;
inline constexpr double kMaxUserScale = 2.0;
inline constexpr double kDefaultOffset = 24.0;
inline constexpr double kMaxOffset = 96.0;
inline constexpr std::size_t kMaxAlerts = 4;
inline constexpr std::size_t kMaxToasts = 3;

// The user's size factor kept inside the client's range; anything unusable is 1.
double bounded_user_scale(double frame_scale);
// The distance from the corner kept inside the client's range; a non-finite one is 24.
double bounded_offset(double frame_offset);

double effective_scale(double logical_height, double frame_scale);
// Device pixels per logical pixel for a frame on a display `height` physical pixels high.
double pixel_scale(std::int32_t monitor_height, std::uint32_t dpi, double frame_scale);

Layout layout_frame(const Frame& frame, double scale, double now_ms, TextMeasure& measure,
                    std::optional<ItemBounds> bounds = std::nullopt);

struct Animating {};
struct At {
    double t;
};
struct Idle {};
using Deadline = std::variant<Animating, At, Idle>;

Deadline next_deadline(const std::vector<Toast>& toasts, double now_ms);
// The redraw timer's delay in milliseconds, or none for no timer.
std::optional<std::uint32_t> timer_delay_ms(const Deadline& deadline, double now_ms);

inline constexpr std::uint32_t kAnimationTickMs = 16;
inline constexpr std::uint32_t kMaxTimerMs = 60000;

// v × scale rounded half away from zero, saturating.
std::int32_t px(double v, double scale);
// ceil(w), saturating.
std::int32_t cpx(double w);

// The toasts that can be shown: marker, caller or "same", still alive, the first three; with their
// positions in the frame's list.
std::vector<std::size_t> live_toasts(const std::vector<Toast>& toasts, double now_ms);

}  // namespace lorvek::overlay

namespace lorvek::overlay {

// The drawing surface only grows: it is reallocated only when a layout needs more room on either axis.
struct SurfaceSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const SurfaceSize&) const = default;
};
SurfaceSize grown_surface(std::optional<SurfaceSize> current, std::int32_t width, std::int32_t height);

}  // namespace lorvek::overlay
