/*
 * Works out what a frame needs before it is drawn: which items appear, their boxes, fade and
 * slide, the size and margins of the whole box, and when to present again. layout_frame first
 * sizes the HUD, night line, alerts and toasts in that order, then places them in a second pass,
 * because bottom corners need the total height. next_deadline and timer_delay_ms turn the toasts'
 * times into a timer delay, using the same live toasts and the same 120 and 180 ms fades as the
 * layout.
 */
#include "layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lorvek::overlay {

std::int32_t px(double v, double scale) { return round_i32(v * scale); }
std::int32_t cpx(double w) { return saturate_i32(std::ceil(w)); }

double bounded_user_scale(double s) {
    if (!std::isfinite(s) || s <= 0) return 1.0;
    return std::clamp(s, kMinUserScale, kMaxUserScale);
}

double bounded_offset(double o) {
    if (!std::isfinite(o)) return kDefaultOffset;
    return std::clamp(o, 0.0, kMaxOffset);
}

double effective_scale(double logical_height, double frame_scale) {
    double band = 1.0;
    if (std::isfinite(logical_height) && logical_height > 0)
        band = std::clamp(std::round(logical_height / 1080.0 * 4.0) / 4.0, 1.0, 2.0);
    return bounded_user_scale(frame_scale) * band;
}

// The height is made logical before the step is chosen, then the dpi factor is put back: 2160
// pixels at 144 dpi is 1440 logical, so a frame scale of 1 gives 1.25 × 1.5 = 1.875.
double pixel_scale(std::int32_t monitor_height, std::uint32_t dpi, double frame_scale) {
    double f = dpi != 0 ? dpi / 96.0 : 1.0;
    double logical = static_cast<double>(round_i32(monitor_height / f));
    return effective_scale(logical, frame_scale) * f;
}

std::vector<std::size_t> live_toasts(const std::vector<Toast>& toasts, double now) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < toasts.size() && out.size() < kMaxToasts; ++i) {
        const Toast& t = toasts[i];
        if (t.kind == ToastKind::Other) continue;
        // Negated so that a NaN end time also drops the toast.
        if (!(t.dies > now)) continue;
        out.push_back(i);
    }
    return out;
}

namespace {

struct Pending {
    LayoutItem item;
    std::int32_t gap = 0;
};

}  // namespace

Layout layout_frame(const Frame& frame, double scale, double now, TextMeasure& measure,
                    std::optional<ItemBounds> bounds) {
    Layout out;
    out.scale = scale;
    out.hair = std::max(std::floor(scale), 1.0);
    const double hair = out.hair;
    std::vector<Pending> items;
    auto gap_if_any = [&](double v) { return items.empty() ? 0 : px(v, scale); };
    auto add = [&](ItemKind kind, std::uint64_t index, std::int32_t w, std::int32_t h, std::int32_t gap) {
        Pending p;
        p.item.kind = kind;
        p.item.index = index;
        if (bounds) {
            w = std::min(w, std::max(bounds->width, 0));
            h = std::min(h, std::max(bounds->height, 0));
        }
        p.item.width = w;
        p.item.height = h;
        p.gap = gap;
        items.push_back(p);
        // Points into the vector, so it holds only until the next add, which may reallocate.
        return &items.back().item;
    };

    if (frame.hud) {
        const Hud& hud = *frame.hud;
        double content = hair + hair + 84 * scale + measure.measure(hud.state, style::kHudState, scale) +
                         measure.measure(hud.elapsed, style::kHudElapsed, scale);
        if (hud.presence)
            content += 36 * scale + hair + measure.measure(*hud.presence, style::kHudPresence, scale);
        std::int32_t min_w = hud.presence ? px(300, scale) : px(204, scale);
        add(ItemKind::Hud, 0, std::max(min_w, cpx(content)), px(52, scale), 0);
    }
    if (frame.night) {
        const Night& night = *frame.night;
        std::int32_t gap = items.empty() ? 0 : px(12, scale);
        double content = hair + hair + 36 * scale + measure.measure(night.title, style::kNightTitle, scale);
        if (night.tag && !night.tag->empty())
            content += 12 * scale + measure.measure(*night.tag, style::kNightTag, scale);
        add(ItemKind::Night, 0, std::min(px(460, scale), cpx(content)), px(42, scale), gap);
    }
    for (std::size_t i = 0; i < frame.alerts.size() && i < kMaxAlerts; ++i) {
        std::int32_t gap = gap_if_any(8);
        add(ItemKind::Alert, i, px(460, scale), px(52, scale), gap);
    }
    for (std::size_t i : live_toasts(frame.toasts, now)) {
        const Toast& t = frame.toasts[i];
        double h = t.kind == ToastKind::Marker ? (has_detail(t) ? 84 : 64) : 72;
        std::int32_t gap = gap_if_any(8);
        LayoutItem* item = add(ItemKind::Toast, i, px(460, scale), px(h, scale), gap);
        // Fades in over 120 ms and out over 180 ms, with the lower value winning: 60 ms after
        // birth, enter is 0.5, which gives alpha 0.5 and a slide of 4 if the end is far off.
        double enter = std::clamp((now - t.born) / 120.0, 0.0, 1.0);
        double exit = std::clamp((t.dies - now) / 180.0, 0.0, 1.0);
        // std::clamp lets NaN through, so it is turned into 0 here, before alpha and slide use it.
        if (std::isnan(enter)) enter = 0;
        if (std::isnan(exit)) exit = 0;
        item->alpha = std::min(enter, exit);
        item->slide = (1 - enter) * 8;
    }

    std::int32_t margin = px(bounded_offset(frame.offset), scale);
    if (items.empty()) {
        out.box = LayoutBox{0, 0, margin, margin, frame.anchor};
        return out;
    }
    // Room for the slide on the anchored side. The box gains pad and its side margin loses it, so
    // items at rest keep the full margin: at offset 24 and scale 1 the box has 8 of padding and a
    // margin of 16.
    std::int32_t pad = std::min(margin, px(8, scale));
    std::int32_t max_w = 0;
    std::int64_t total = 0;
    for (const auto& p : items) {
        max_w = std::max(max_w, p.item.width);
        total += std::int64_t{p.gap} + p.item.height;
    }
    const std::int32_t total_h = saturate_i32(total);
    out.box = LayoutBox{saturate_i32(std::int64_t{max_w} + pad), total_h,
                        saturate_i32(std::int64_t{margin} - pad), margin, frame.anchor};

    const bool right = anchor_is_right(frame.anchor);
    const bool bottom = anchor_is_bottom(frame.anchor);
    std::int64_t r = 0;
    for (auto& p : items) {
        LayoutItem it = p.item;
        it.x = right ? max_w - it.width : pad;
        it.slide = right ? it.slide * scale : -(it.slide * scale);
        // Bottom corners stack upwards, so the first item sits nearest the corner. With a 52 high
        // HUD, a gap of 8 and a 52 high alert, the total is 112 and the HUD gets y 60, the alert y
        // 0; at a top corner they get 0 and 60.
        if (bottom) {
            r += std::int64_t{p.gap} + it.height;
            it.y = saturate_i32(std::int64_t{total_h} - r);
        } else {
            r += p.gap;
            it.y = saturate_i32(r);
            r += it.height;
        }
        out.items.push_back(it);
    }
    return out;
}

// A toast that is fading asks for steady ticks; otherwise the nearest later change counts. One
// born at 0 that dies at 5000 gives, at 1000, a deadline of 4820, when its fade-out starts.
Deadline next_deadline(const std::vector<Toast>& toasts, double now) {
    std::vector<std::size_t> live = live_toasts(toasts, now);
    for (std::size_t i : live) {
        const Toast& t = toasts[i];
        if ((t.born <= now && now < t.born + 120) || (t.dies - 180 <= now && now < t.dies)) return Animating{};
    }
    std::optional<double> earliest;
    for (std::size_t i : live) {
        const Toast& t = toasts[i];
        for (double b : {t.born, t.dies - 180, t.dies})
            if (b > now && (!earliest || b < *earliest)) earliest = b;
    }
    if (earliest) return At{*earliest};
    return Idle{};
}

std::optional<std::uint32_t> timer_delay_ms(const Deadline& deadline, double now) {
    if (std::holds_alternative<Animating>(deadline)) return kAnimationTickMs;
    if (const auto* at = std::get_if<At>(&deadline)) {
        double d = std::ceil(at->t - now);
        std::uint32_t ms;
        // The negated test also catches NaN, and the upper test keeps the cast in range. The final
        // clamp gives at least 1 ms and at most a minute, so a later deadline is reached in
        // several steps.
        if (!(d > 0)) ms = 0;
        else if (d >= 4294967295.0) ms = std::numeric_limits<std::uint32_t>::max();
        else ms = static_cast<std::uint32_t>(d);
        return std::clamp<std::uint32_t>(ms, 1, kMaxTimerMs);
    }
    return std::nullopt;
}

}  // namespace lorvek::overlay

namespace lorvek::overlay {

// Each axis grows by itself: a 468 by 112 surface asked for 300 by 200 becomes 468 by 200. A newly
// computed size is at least 1 by 1.
SurfaceSize grown_surface(std::optional<SurfaceSize> current, std::int32_t w, std::int32_t h) {
    if (current && current->width >= w && current->height >= h) return *current;
    SurfaceSize s = current ? SurfaceSize{std::max(current->width, w), std::max(current->height, h)}
                            : SurfaceSize{std::max(w, 0), std::max(h, 0)};
    s.width = std::max(s.width, 1);
    s.height = std::max(s.height, 1);
    return s;
}

}  // namespace lorvek::overlay
