/*
 * Turns a laid-out frame into calls on the canvas. paint_layout walks the layout's items, moves
 * the origin to each item's box and hands the matching part of the frame to a painter, so painters
 * work in coordinates that start at 0,0. A painter fills its background first, then measures its
 * texts, cuts those that don't fit and draws them centred on a line. Design lengths are multiplied
 * by the context's scale, while borders take its hair width as it is. A text with no block is left
 * out.
 */
#include "painters.hpp"

#include <algorithm>
#include <cmath>

namespace lorvek::overlay {
namespace {

// Rounding room, so a box sized for its texts never cuts them.
constexpr double kSlack = 0.5;

void fill(PaintContext& ctx, double x, double y, double w, double h, PaletteColor c) {
    ctx.canvas.fill_rect(x, y, w, h, c.color, c.alpha);
}

// Draws a block centred on the line `centre`.
void draw_centred(PaintContext& ctx, const TextBlock& b, double x, double centre, Color color, double alpha = 1) {
    // The arithmetic takes `top` as the distance from the drawing origin down to the block's upper
    // edge. With height 20, top 3 and centre 50 the origin is 37, so the block covers 40 to 60.
    ctx.canvas.draw_text(b, x, centre - b.height / 2 - b.top, color, alpha);
}

void draw_centred(PaintContext& ctx, const TextBlock& b, double x, double centre, PaletteColor c) {
    draw_centred(ctx, b, x, centre, c.color, c.alpha);
}

// Cuts a laid-out text to `limit` when it is wider.
std::optional<TextBlock> cut_to(PaintContext& ctx, std::optional<TextBlock> block, std::string_view text,
                                const TextStyle& style, double limit) {
    // The text is laid out again from the source string under the limit, and the result can be
    // none, so callers test the block once more after cutting. A block exactly `limit` wide is
    // kept.
    if (block && block->width > limit) return text_block(ctx, text, style, limit);
    return block;
}

// The index takes `first` and the title `second`; the colour of the text on the right depends on
// the toast's kind instead.
struct RowColors {
    PaletteColor first;
    PaletteColor second;
};

// Index and title run from x0, and the time or detail ends flush at `right`. Width is granted in
// that order: the index whole, then the right-hand text through fit_text, then the title with what
// is left. At scale 1 with 400 available, a 300 title and a 200 detail, the detail is limited to
// 160 (40% of 400), and the title is cut to 400 - 160 - 20 = 220 if the detail fills its limit.
void draw_toast_row(PaintContext& ctx, const Toast& toast, double x0, double right, double h,
                    const TextStyle& title_style, RowColors colors) {
    const double s = ctx.scale;
    const double cy = h / 2;
    const double gap = 20 * s;
    double x = x0;
    if (toast.index && !toast.index->empty()) {
        if (auto idx = text_block(ctx, *toast.index, style::kToastIndex)) {
            draw_centred(ctx, *idx, x0, cy, colors.first);
            x = x0 + idx->width + gap;
        }
    }
    auto title = text_block(ctx, toast.title, title_style);
    // The time or detail is not drawn without a title; an index drawn above stays.
    if (!title) return;
    // A wide index can push x past `right`, and the clamp keeps a negative width out of the sums
    // below.
    double available = std::max(right - x, 0.0);
    const bool caller = toast.kind == ToastKind::Caller;
    const auto& secondary_text = caller ? toast.time : toast.detail;
    const TextStyle& secondary_style = caller ? style::kCallerTime : style::kToastDetail;
    auto secondary = fit_text(ctx, secondary_text, secondary_style, available, title->width, gap);
    double remaining = std::max(available - (secondary ? secondary->width + gap : 0.0), 0.0);
    title = cut_to(ctx, title, toast.title, title_style, remaining);
    if (title) draw_centred(ctx, *title, x, cy, colors.second);
    if (secondary)
        draw_centred(ctx, *secondary, right - secondary->width, cy,
                     caller ? palette::kInkOnAccentSoft : palette::kInkDim);
}

// Only the fallback's colour is used, not its alpha. The callers draw the result at alpha 1, which
// is also the alpha of each fallback they pass.
Color color_or(const std::optional<std::string>& text, PaletteColor fallback) {
    return parse_color(text, fallback.color);
}

// Title and count stand together at the left, the time ends at the right margin, and a detail gets
// a line of its own below. The count keeps its full width, the time is fitted next and the title
// gives way last, down to whatever remains.
void paint_marker(PaintContext& ctx, const Toast& toast, double w, double h) {
    const double s = ctx.scale;
    fill(ctx, 0, 0, w, h, palette::kCard);
    ctx.canvas.fill_rect(0, 0, 8 * s, h, color_or(toast.tick, palette::kInkDim), 1);
    std::optional<TextBlock> count;
    if (toast.count) {
        std::string shown = count_text(*toast.count);
        if (!shown.empty()) count = text_block(ctx, shown, style::kMarkerCount);
    }
    // This must follow the count's layout: the smaller time style is for a count that is really
    // drawn, so a count whose text is empty still gets the larger one.
    const TextStyle& time_style = count ? style::kMarkerTimeWithCount : style::kMarkerTime;
    auto title = text_block(ctx, toast.title, style::kMarkerTitle);
    if (!title) return;
    const double right = w - 20 * s;
    const double x = 28 * s;
    const double available = right - x;
    const double count_part = count ? count->width + 16 * s : 0;
    // The count's width is added to the title's, since both share the row with the time.
    auto time = fit_text(ctx, toast.time, time_style, available, title->width + count_part, 16 * s);
    double remaining = std::max(available - count_part - (time ? time->width + 16 * s : 0.0), 0.0);
    title = cut_to(ctx, title, toast.title, style::kMarkerTitle, remaining);
    double row_h = 0;
    // The row is as tall as its tallest block, taken after the cuts so that a dropped title
    // doesn't count.
    for (const auto* b : {&title, &count, &time})
        if (*b) row_h = std::max(row_h, (*b)->height);
    std::optional<TextBlock> detail;
    if (has_detail(toast)) {
        detail = text_block(ctx, *toast.detail, style::kToastDetail);
        detail = cut_to(ctx, detail, *toast.detail, style::kToastDetail, available);
    }
    double row_centre = h / 2;
    double detail_line = 0;
    if (detail) {
        // Row, gap and detail are centred as one stack. With h 80, a row of 30 and a detail of 18
        // at scale 1, top is 15, the row's centre 30 and the detail starts at 47.
        double top = (h - (row_h + 2 * s + detail->height)) / 2;
        row_centre = top + row_h / 2;
        detail_line = top + row_h + 2 * s;
    }
    // If the cut left no title, its width counts as 0 and the count moves left into its place.
    const double title_w = title ? title->width : 0;
    if (title) draw_centred(ctx, *title, x, row_centre, color_or(toast.title_color, palette::kInk));
    if (count) draw_centred(ctx, *count, x + title_w + 16 * s, row_centre, palette::kAccent);
    if (time) draw_centred(ctx, *time, right - time->width, row_centre, color_or(toast.time_color, palette::kAccent));
    if (detail)
        ctx.canvas.draw_text(*detail, x, detail_line - detail->top, color_or(toast.detail_color, palette::kInkDim), 1);
}

}  // namespace

// Lays out a side text next to a main text that wants `used`. It stays whole if both fit;
// otherwise its limit is the free space or 40% of `available`, whichever is larger, so a long
// title can't squeeze it out. With 300 available, 250 used, a gap of 16 and a text of 200, the
// free space is 34 and the limit 120. The caller must then cut the main text.
std::optional<TextBlock> fit_text(PaintContext& ctx, const std::optional<std::string>& text, const TextStyle& style,
                                  double available, double used, double gap) {
    if (!text || text->empty()) return std::nullopt;
    auto block = text_block(ctx, *text, style);
    if (!block) return std::nullopt;
    if (available >= used + gap + block->width) return block;
    double limit = std::max(available - used - gap, 0.4 * available);
    // A text already within the limit stays whole although the pair doesn't fit; in the case above
    // a text of 100 is kept and the title pays.
    if (block->width > limit) return text_block(ctx, *text, style, limit);
    return block;
}

void draw_panel(PaintContext& ctx, double w, double h, PaletteColor background, std::optional<PaletteColor> border) {
    fill(ctx, 0, 0, w, h, background);
    if (!border) return;
    const double hr = ctx.hair;
    fill(ctx, 0, 0, w, hr, *border);
    fill(ctx, 0, h - hr, w, hr, *border);
    // The side strips start below the top strip and stop above the bottom one, so no corner is
    // painted twice, which would show with a translucent border.
    fill(ctx, 0, hr, hr, h - 2 * hr, *border);
    fill(ctx, w - hr, hr, hr, h - 2 * hr, *border);
}

// The texts follow a running x, so a state that yields no block lets the elapsed time start in its
// place.
void paint_hud(PaintContext& ctx, const Hud& hud, double w, double h) {
    const double s = ctx.scale;
    const double hr = ctx.hair;
    const double cy = h / 2;
    draw_panel(ctx, w, h, palette::kPanel, palette::kLine);
    ctx.canvas.fill_circle(hr + 24 * s, cy, 6 * s, color_or(hud.dot, palette::kDanger), 1);

    auto state = text_block(ctx, hud.state, style::kHudState);
    auto elapsed = text_block(ctx, hud.elapsed, style::kHudElapsed);
    const double state_x = hr + 48 * s;
    const double elapsed_w = elapsed ? elapsed->width : 0;
    // A box held to its display's width can be narrower than its texts: the presence gives way
    // first, then the state; the elapsed time stays whole.
    const double end = w - 18 * s - hr;
    // Only the separator and its margins are reserved here, not the presence text, which is why
    // that text shrinks before the state does. With w 400, scale 1, hair 1 and an elapsed time of
    // 60, `end` is 381 and the state gets 381 - 49 - 18 - 60 - 37 = 217.
    const double presence_part = hud.presence ? 18 * s + hr + 18 * s : 0;
    if (state) {
        double state_room = std::max(end - state_x - 18 * s - elapsed_w - presence_part, 0.0);
        state = cut_to(ctx, state, hud.state, style::kHudState, state_room + kSlack);
    }
    double x = state_x;
    if (state) {
        draw_centred(ctx, *state, state_x, cy, color_or(hud.state_color, palette::kDanger));
        x = state_x + state->width + 18 * s;
    }
    if (elapsed) {
        draw_centred(ctx, *elapsed, x, cy, palette::kInk);
        x += elapsed->width;
    }
    if (hud.presence) {
        x += 18 * s;
        const double bar = std::round(24 * s);
        // Whole coordinates keep a thin bar from being spread over two pixel columns when the box
        // itself sits on whole pixels.
        fill(ctx, std::round(x), std::round(cy - bar / 2), hr, bar, palette::kLine);
        const double px_ = x + hr + 18 * s;
        auto presence = text_block(ctx, *hud.presence, style::kHudPresence);
        presence = cut_to(ctx, presence, *hud.presence, style::kHudPresence, std::max(end - px_, 0.0) + kSlack);
        if (presence) draw_centred(ctx, *presence, px_, cy, palette::kInkDim);
    }
}

// The tag has first claim on the width and the title gets the rest; x moves on only when a tag is
// drawn, so without one the title starts at the left margin.
void paint_night(PaintContext& ctx, const Night& night, double w, double h) {
    const double s = ctx.scale;
    const double cy = h / 2;
    draw_panel(ctx, w, h, palette::kPanel, palette::kLine);
    const double right = w - 18 * s;
    double x = 18 * s + ctx.hair;
    if (night.tag && !night.tag->empty()) {
        auto tag = cut_to(ctx, text_block(ctx, *night.tag, style::kNightTag), *night.tag, style::kNightTag, right - x);
        if (tag) {
            draw_centred(ctx, *tag, x, cy, palette::kInkFaint);
            x += tag->width + 12 * s;
        }
    }
    auto title = cut_to(ctx, text_block(ctx, night.title, style::kNightTitle), night.title, style::kNightTitle,
                        std::max(right - x, 0.0));
    if (title) draw_centred(ctx, *title, x, cy, palette::kInkSoft);
}

void paint_alert(PaintContext& ctx, const Alert& alert, double w, double h) {
    const double s = ctx.scale;
    const double hr = ctx.hair;
    const double cy = h / 2;
    draw_panel(ctx, w, h, palette::kCard, palette::kLine);
    // The bar is inset by the border's width on its three outer sides, so it doesn't cover the
    // lines just drawn.
    ctx.canvas.fill_rect(hr, hr, 12 * s, h - 2 * hr, color_or(alert.bar, palette::kDanger), 1);
    auto title = text_block(ctx, alert.title, style::kAlertTitle);
    if (!title) return;
    const double right = w - 18 * s;
    const double x = hr + 30 * s;
    const double available = right - x;
    // The detail is fitted against the title's uncut width; the title is then cut to what the
    // detail leaves.
    auto detail = fit_text(ctx, alert.detail, style::kAlertDetail, available, title->width, 16 * s);
    double remaining = std::max(available - (detail ? detail->width + 16 * s : 0.0), 0.0);
    title = cut_to(ctx, title, alert.title, style::kAlertTitle, remaining);
    if (title) draw_centred(ctx, *title, x, cy, color_or(alert.title_color, palette::kInk));
    if (detail)
        draw_centred(ctx, *detail, right - detail->width, cy, color_or(alert.detail_color, palette::kInkSoft));
}

// Markers have a layout of their own, while Caller and Same share draw_toast_row with different
// margins, styles and colours. Same adds the hair width to its margins because its panel has a
// border; Caller is a plain fill.
void paint_toast(PaintContext& ctx, const Toast& toast, double w, double h) {
    const double s = ctx.scale;
    const double hr = ctx.hair;
    switch (toast.kind) {
        case ToastKind::Marker: paint_marker(ctx, toast, w, h); break;
        case ToastKind::Caller:
            fill(ctx, 0, 0, w, h, palette::kAccent);
            draw_toast_row(ctx, toast, 20 * s, w - 20 * s, h, style::kCallerTitle,
                           {palette::kInkOnAccent, palette::kInkOnAccent});
            break;
        case ToastKind::Same:
            draw_panel(ctx, w, h, palette::kCard, palette::kAccent);
            draw_toast_row(ctx, toast, 20 * s + hr, w - 20 * s - hr, h, style::kMarkerTitle,
                           {palette::kAccent, palette::kInkSoft});
            break;
        // Toasts of this kind draw nothing, not even a background.
        case ToastKind::Other: break;
    }
}

void paint_layout(Canvas& canvas, const Frame& frame, const Layout& layout) {
    PaintContext ctx{canvas, layout.scale, layout.hair};
    for (const LayoutItem& item : layout.items) {
        // Written as a negated test so that a NaN alpha is skipped along with zero and negative
        // ones.
        if (!(item.alpha > 0)) continue;
        canvas.set_translation(item.x + item.slide, item.y);
        const bool layered = item.alpha < 1;
        // The layer fades the item as a whole, so a text and the background under it don't blend
        // separately.
        if (layered) canvas.push_layer(item.alpha);
        const double w = item.width, h = item.height;
        switch (item.kind) {
            case ItemKind::Hud:
                if (frame.hud) paint_hud(ctx, *frame.hud, w, h);
                break;
            case ItemKind::Night:
                if (frame.night) paint_night(ctx, *frame.night, w, h);
                break;
            case ItemKind::Alert:
                // The index comes from the layout and is checked against this frame's list, so an
                // item without a counterpart draws nothing.
                if (item.index < frame.alerts.size()) paint_alert(ctx, frame.alerts[item.index], w, h);
                break;
            case ItemKind::Toast:
                if (item.index < frame.toasts.size()) paint_toast(ctx, frame.toasts[item.index], w, h);
                break;
        }
        // Each push needs its pop. The painters' early returns only leave the painter, and the
        // cases end in break, so this line is reached for each layered item.
        if (layered) canvas.pop_layer();
    }
    // Whatever is drawn on this canvas next should not inherit the last item's offset.
    canvas.set_translation(0, 0);
}

}  // namespace lorvek::overlay
