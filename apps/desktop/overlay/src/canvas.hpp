// What the painters draw on. The cairo canvas draws pixels; tests may record the calls instead.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "frame.hpp"
#include "styles.hpp"

namespace lorvek::overlay {

// A laid-out text, ready to draw. `impl` belongs to the canvas that made it.
struct TextBlock {
    std::shared_ptr<const void> impl;
    double width = 0;   // the larger of the measured width and the width with trailing blanks
    double height = 0;
    double top = 0;     // top offset of the ink box inside the layout box
};

// Measures one text's width in device pixels; the layout pass sees only this.
class TextMeasure {
public:
    virtual ~TextMeasure() = default;
    virtual double measure(std::string_view text, const TextStyle& style, double scale) = 0;
};

class Canvas {
public:
    virtual ~Canvas() = default;
    virtual void set_translation(double x, double y) = 0;
    // Everything drawn until the matching pop is blended once, at `opacity`.
    virtual void push_layer(double opacity) = 0;
    virtual void pop_layer() = 0;
    virtual void fill_rect(double x, double y, double w, double h, Color color, double alpha) = 0;
    virtual void fill_circle(double cx, double cy, double radius, Color color, double alpha) = 0;
    // Lays a text out at `scale`; with `max_width` it is cut with an ellipsis to fit.
    virtual std::optional<TextBlock> text_block(std::string_view text, const TextStyle& style, double scale,
                                                std::optional<double> max_width) = 0;
    // Draws a block with its layout box's top-left corner at (x, y).
    virtual void draw_text(const TextBlock& block, double x, double y, Color color, double alpha) = 0;
};

// What the text primitives need during one paint.
struct PaintContext {
    Canvas& canvas;
    double scale;
    double hair;
};

inline std::optional<TextBlock> text_block(PaintContext& ctx, std::string_view text, const TextStyle& style,
                                           std::optional<double> max_width = std::nullopt) {
    return ctx.canvas.text_block(text, style, ctx.scale, max_width);
}

// Lays out a secondary text that shares a row with a primary text `used` pixels wide: it keeps at
// least 40 % of the row, or all it needs when that is less.
std::optional<TextBlock> fit_text(PaintContext& ctx, const std::optional<std::string>& text, const TextStyle& style,
                                  double available, double used, double gap);

}  // namespace lorvek::overlay
