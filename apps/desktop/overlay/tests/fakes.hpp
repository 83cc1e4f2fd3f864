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
