// Text appearances and the colour palette of the HUD.
#pragma once

#include <cstdint>

#include "frame.hpp"

namespace lorvek::overlay {

struct TextStyle {
    double size;      // logical pixels at scale 1
    // For example, 0.08 at size 22 adds 1.76 logical pixels.
    double tracking;  // extra space after each character, as a fraction of the size
    std::uint16_t weight;
    bool mono;        // JetBrains Mono, else Barlow Condensed
};

inline constexpr const char* kMonoFamily = "JetBrains Mono";
inline constexpr const char* kCondensedFamily = "Barlow Condensed";

namespace style {
// The initialisers are positional (size, tracking, weight, mono), so a field added or moved in
// TextStyle shifts the meaning of each entry here.
inline constexpr TextStyle kHudState{22, 0.08, 700, false};
inline constexpr TextStyle kHudElapsed{26, 0, 500, true};
inline constexpr TextStyle kHudPresence{18, 0, 400, true};
inline constexpr TextStyle kNightTag{14, 0.14, 400, true};
inline constexpr TextStyle kNightTitle{20, 0, 700, false};
inline constexpr TextStyle kAlertTitle{24, 0, 700, false};
inline constexpr TextStyle kAlertDetail{15, 0, 400, true};
inline constexpr TextStyle kMarkerTitle{28, 0, 700, false};
inline constexpr TextStyle kMarkerCount{24, 0, 700, true};
// paint_marker picks between this and the next style, depending on whether a count is drawn in the
// same row.
inline constexpr TextStyle kMarkerTimeWithCount{20, 0, 400, true};
inline constexpr TextStyle kMarkerTime{24, 0, 400, true};
inline constexpr TextStyle kToastDetail{16, 0, 400, true};
inline constexpr TextStyle kToastIndex{34, 0, 700, true};
inline constexpr TextStyle kCallerTitle{28, 0.04, 700, false};
inline constexpr TextStyle kCallerTime{20, 0, 400, true};
}  // namespace style

// Alpha is kept beside the colour because the canvas calls take the two as separate arguments.
struct PaletteColor {
    Color color;
    double alpha;
};

// Splits 0xRRGGBB into channels from 0 to 1 and ignores higher bits: 0xC8FF00 gives 200/255 (about
// 0.784), 1 and 0.
constexpr Color rgb(unsigned hex) {
    return Color{((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

namespace palette {
inline constexpr PaletteColor kPanel{rgb(0x0D0D11), 0.92};
// The same colour as kPanel, only slightly more opaque; a change of hue has to be made in both.
inline constexpr PaletteColor kCard{rgb(0x0D0D11), 0.94};
inline constexpr PaletteColor kLine{rgb(0x26262E), 1};
inline constexpr PaletteColor kAccent{rgb(0xC8FF00), 1};
inline constexpr PaletteColor kDanger{rgb(0xFF2E55), 1};
inline constexpr PaletteColor kInk{rgb(0xF2F2F5), 1};
inline constexpr PaletteColor kInkSoft{rgb(0xC9C9D2), 1};
inline constexpr PaletteColor kInkDim{rgb(0x8B8B96), 1};
inline constexpr PaletteColor kInkFaint{rgb(0x5C5C68), 1};
inline constexpr PaletteColor kInkOnAccent{rgb(0x0D0D11), 1};
// The caller toast's time uses this on the accent fill, so the reduced alpha lets some of the
// accent through and sets it back from the title.
inline constexpr PaletteColor kInkOnAccentSoft{rgb(0x0D0D11), 0.72};
}  // namespace palette

}  // namespace lorvek::overlay
