// The frame model: one JSON object per input line describes the whole picture to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lorvek::overlay {

// Order matters: placement tells the right-hand and bottom corners by it.
enum class Anchor { TopLeft, TopRight, BottomLeft, BottomRight };
enum class ToastKind { Marker, Caller, Same, Other };

inline bool anchor_is_right(Anchor a) { return a == Anchor::TopRight || a == Anchor::BottomRight; }
inline bool anchor_is_bottom(Anchor a) { return a == Anchor::BottomLeft || a == Anchor::BottomRight; }

// A repeat count or a short text.
using Count = std::variant<std::string, double>;

struct Color {
    double r = 0, g = 0, b = 0;
    bool operator==(const Color&) const = default;
};

struct Hud {
    std::optional<std::string> dot;
    std::string state;
    std::optional<std::string> state_color;
    std::string elapsed;
    std::optional<std::string> presence;
};

struct Night {
    std::optional<std::string> tag;
    std::string title;
};

struct Alert {
    std::string id;
    std::optional<std::string> bar;
    std::string title;
    std::optional<std::string> title_color;
    std::optional<std::string> detail;
    std::optional<std::string> detail_color;
};

struct Toast {
    std::string id;
    ToastKind kind = ToastKind::Marker;
    double born = 0;
    double dies = 0;
    std::optional<std::string> tick;
    std::string title;
    std::optional<std::string> title_color;
    std::optional<Count> count;
    std::optional<std::string> time;
    std::optional<std::string> time_color;
    std::optional<std::string> detail;
    std::optional<std::string> detail_color;
    std::optional<std::string> index;
};

struct Frame {
    std::uint32_t v = 1;
    Anchor anchor = Anchor::BottomRight;
    double offset = 24.0;
    double scale = 1.0;
    std::optional<std::string> monitor;
    std::optional<Hud> hud;
    std::optional<Night> night;
    std::vector<Alert> alerts;
    std::vector<Toast> toasts;
};

struct Blank {};
struct FrameError {
    std::string text;
};
using LineResult = std::variant<Blank, FrameError, Frame>;

// The version this program draws.
inline constexpr std::uint32_t kFrameVersion = 1;

LineResult parse_frame_line(std::string_view line);
Color parse_color(const std::optional<std::string>& text, Color fallback);
std::string count_text(const Count& count);
bool has_detail(const Toast& toast);

// Unicode White_Space trimming at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace lorvek::overlay
