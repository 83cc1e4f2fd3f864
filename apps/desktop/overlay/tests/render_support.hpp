// Off-screen renders for the tests: the real renderer with the pinned font set, pixels and PNGs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include <cairo.h>

#include "render/renderer.hpp"
#include "src/layout.hpp"

namespace lorvek::overlay::testing {

struct Pixel {
    int r, g, b, a;  // premultiplied, as stored
};

inline Pixel pixel_at(const SurfaceView& v, int x, int y) {
    std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(v.data + static_cast<std::ptrdiff_t>(y) * v.stride + x * 4);
    return Pixel{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF),
                 static_cast<int>(p >> 24)};
}

// A palette colour at `alpha` as cairo stores it (premultiplied, rounded).
inline Pixel premultiplied(Color c, double alpha) {
    auto ch = [&](double v) { return static_cast<int>(std::lround(v * alpha * 255)); };
    return Pixel{ch(c.r), ch(c.g), ch(c.b), static_cast<int>(std::lround(alpha * 255))};
}

inline bool near(Pixel a, Pixel b, int tolerance = 1) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
           std::abs(a.a - b.a) <= tolerance;
}

inline std::string artifacts_dir() {
    std::filesystem::create_directories(LORVEK_OVERLAY_ARTIFACTS);
    return LORVEK_OVERLAY_ARTIFACTS;
}

inline std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

}  // namespace lorvek::overlay::testing
