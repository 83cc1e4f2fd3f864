// The element painters and the loop that draws a whole layout, over the Canvas interface.
#pragma once

#include "canvas.hpp"
#include "frame.hpp"
#include "layout.hpp"

namespace lorvek::overlay {

// Background of a w × h box, with an optional hair-wide border inside it.
void draw_panel(PaintContext& ctx, double w, double h, PaletteColor background,
                std::optional<PaletteColor> border);

void paint_hud(PaintContext& ctx, const Hud& hud, double w, double h);
void paint_night(PaintContext& ctx, const Night& night, double w, double h);
void paint_alert(PaintContext& ctx, const Alert& alert, double w, double h);
void paint_toast(PaintContext& ctx, const Toast& toast, double w, double h);

// Draws every item of the layout in order, each in its own box coordinates; partly transparent
// items inside an opacity layer.
void paint_layout(Canvas& canvas, const Frame& frame, const Layout& layout);

}  // namespace lorvek::overlay
