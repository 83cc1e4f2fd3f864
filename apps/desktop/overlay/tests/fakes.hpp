// Test doubles for the portable overlay code.
#pragma once

#include <map>
#include <string>

#include "src/canvas.hpp"

namespace lorvek::overlay::testing {

// Every character is `per_char` logical pixels wide, unless a text has a width of its own.
class FakeMeasure : public TextMeasure {
public:
    explicit FakeMeasure(double per_char = 10) : per_char_(per_char) {}
    std::map<std::string, double> widths;  // logical widths at scale 1
    int calls = 0;
    double measure(std::string_view text, const TextStyle&, double scale) override {
        ++calls;
        auto it = widths.find(std::string(text));
        double w = it != widths.end() ? it->second : per_char_ * static_cast<double>(text.size());
        return w * scale;
    }

private:
    double per_char_;
};

}  // namespace lorvek::overlay::testing

#include <vector>

namespace lorvek::overlay::testing {

// Records what the painters draw. Texts are `per_char` pixels per byte at scale 1 (or a given width),
// cut to the maximum width when one is given.
class RecordingCanvas : public Canvas {
public:
    struct Op {
        std::string what;  // "rect", "circle", "text", "push", "pop"
        double x = 0, y = 0, w = 0, h = 0;
        Color color{};
        double alpha = 1;
        std::string text;
    };
    std::vector<Op> ops;
    std::map<std::string, double> widths;  // at scale 1
    double per_char = 10;
    double line_height = 20;  // at scale 1
    double tx = 0, ty = 0;

    void set_translation(double x, double y) override {
        tx = x;
        ty = y;
    }
    void push_layer(double opacity) override { ops.push_back({"push", 0, 0, 0, 0, {}, opacity, {}}); }
    void pop_layer() override { ops.push_back({"pop"}); }
    void fill_rect(double x, double y, double w, double h, Color c, double a) override {
        ops.push_back({"rect", x, y, w, h, c, a, {}});
    }
    void fill_circle(double cx, double cy, double r, Color c, double a) override {
        ops.push_back({"circle", cx, cy, r, r, c, a, {}});
    }
    std::optional<TextBlock> text_block(std::string_view text, const TextStyle&, double scale,
                                        std::optional<double> max_width) override {
        auto it = widths.find(std::string(text));
        double w = (it != widths.end() ? it->second : per_char * static_cast<double>(text.size())) * scale;
        std::string shown(text);
        if (max_width && w > std::max(*max_width, 0.0)) {
            w = std::max(*max_width, 0.0);
            shown += "\u2026";
        }
        auto impl = std::make_shared<std::string>(shown);
        return TextBlock{impl, w, line_height * scale, 0};
    }
    void draw_text(const TextBlock& b, double x, double y, Color c, double a) override {
        ops.push_back({"text", x, y, b.width, b.height, c, a, *static_cast<const std::string*>(b.impl.get())});
    }

    const Op* find_text(const std::string& prefix) const {
        for (const auto& o : ops)
            if (o.what == "text" && o.text.starts_with(prefix)) return &o;
        return nullptr;
    }
};

}  // namespace lorvek::overlay::testing
