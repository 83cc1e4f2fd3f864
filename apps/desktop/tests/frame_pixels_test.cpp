// The frame pipe's BGRA → 4:2:0 conversion: the fast path against the one-pixel-at-a-time path on
// every row tail and both layouts, and both against ffmpeg's own conversion of the same image.
#include "commands/capture/frame_pixels.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "support/sessions.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using lorvek::testing::run_capture;
using lorvek::testing::TempDir;

namespace {

struct Image {
    std::uint32_t width, height;
    std::size_t stride;
    std::vector<std::uint8_t> bgra;
};

std::vector<std::uint8_t> convert(const Image& im, PipeLayout layout, bool fast) {
    std::vector<std::uint8_t> out(pipe_frame_bytes(im.width, im.height), 0xee);
    (fast ? bgra_to_pipe_layout : bgra_to_pipe_layout_reference)(im.bgra.data(), im.stride, im.width, im.height, layout,
                                                                 out.data());
    return out;
}

// Smooth ramps in each channel, saturated blocks and a grey step: what a screen shows, without
// edges sharp enough that ffmpeg's chroma filter and a 2×2 mean would read them apart.
Image test_card(std::uint32_t w, std::uint32_t h) {
    Image im{w, h, static_cast<std::size_t>(w) * 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    const std::uint8_t blocks[][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {0, 0, 0}, {0, 255, 255}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = im.bgra.data() + y * im.stride + x * 4;
            if (y < h / 2) {
                p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
                p[1] = static_cast<std::uint8_t>(y * 255 / (h / 2 - 1));
                p[2] = static_cast<std::uint8_t>(255 - x * 255 / (w - 1));
            } else {
                const auto& c = blocks[(x / 16) % 6];
                std::copy(c, c + 3, p);
            }
            p[3] = 255;
        }
    return im;
}

}  // namespace

TEST(FramePixels, FastPathMatchesThePixelPathOnEveryTailAndPadding) {
    std::mt19937 rng(7);
    for (PipeLayout layout : {PipeLayout::yuv420p, PipeLayout::nv12})
        for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {2, 2}, {14, 2}, {16, 2}, {18, 4}, {30, 6}, {32, 2}, {34, 4}, {1282, 4}}) {
            // Rows carry padding beyond the width; it must not leak into the output.
            Image im{w, h, static_cast<std::size_t>(w) * 4 + 12, {}};
            im.bgra.resize(im.stride * h);
            for (auto& b : im.bgra) b = static_cast<std::uint8_t>(rng());
            // Extremes too: every channel at 0 and at 255 in some pixels.
            for (std::size_t i = 0; i < 8 && i * 4 + 3 < static_cast<std::size_t>(w) * 4; ++i)
                std::fill_n(im.bgra.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, i % 2 ? 255 : 0);
            auto fast = convert(im, layout, true), slow = convert(im, layout, false);
            EXPECT_EQ(fast, slow) << w << "x" << h << " " << pipe_layout_name(layout);
        }
}

TEST(FramePixels, AgreesWithFfmpegsOwnConversionInBothLayouts) {
    TempDir dir;
    const std::uint32_t w = 96, h = 64;
    Image im = test_card(w, h);
    const std::string raw = dir.path() + "/card.bgra";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(im.bgra.data()),
                                               static_cast<std::streamsize>(im.bgra.size()));
    for (PipeLayout layout : {PipeLayout::yuv420p, PipeLayout::nv12}) {
        const std::string name(pipe_layout_name(layout)), out = dir.path() + "/card." + name;
        run_capture("ffmpeg -v error -f rawvideo -pix_fmt bgra -s 96x64 -i '" + raw + "' -pix_fmt " + name +
                    " -f rawvideo -y '" + out + "'");
        std::ifstream in(out, std::ios::binary);
        std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto ours = convert(im, layout, true);
        ASSERT_EQ(theirs.size(), ours.size()) << name;
        // Luma within one step everywhere; chroma within two, away from the rows where the ramps
        // meet the blocks (ffmpeg filters chroma over more rows than the 2x2 mean).
        const std::size_t luma_bytes = static_cast<std::size_t>(w) * h;
        auto chroma_row = [&](std::size_t i) {
            std::size_t c = i - luma_bytes;
            return static_cast<int>(layout == PipeLayout::nv12 ? c / w : (c % (luma_bytes / 4)) / (w / 2));
        };
        int luma_off = 0, chroma_off = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            int d = std::abs(int(ours[i]) - int(theirs[i]));
            if (i < luma_bytes) luma_off = std::max(luma_off, d);
            else if (std::abs(chroma_row(i) - static_cast<int>(h / 4)) > 2) chroma_off = std::max(chroma_off, d);
        }
        EXPECT_LE(luma_off, 1) << name;
        EXPECT_LE(chroma_off, 2) << name;
    }
}

// A window resized mid-recording: its pictures are scaled into the first size with their shape kept,
// on black bars, instead of cut off or left in a corner.
TEST(FramePixels, AResizedPictureIsScaledIntoTheFirstSizeWithItsShape) {
    // Left half red, right half blue, in BGRA.
    auto halves = [](std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> im(static_cast<std::size_t>(w) * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &im[(static_cast<std::size_t>(y) * w + x) * 4];
                p[0] = x < w / 2 ? 0 : 255, p[1] = 0, p[2] = x < w / 2 ? 255 : 0, p[3] = 255;
            }
        return im;
    };
    struct Case {
        std::uint32_t src_w, src_h;
        std::uint32_t left, top, w, h;  // where the picture lands in the 20×20 frame
    };
    for (const Case& c : {Case{40, 10, 0, 7, 20, 5}, Case{10, 40, 7, 0, 5, 20}, Case{60, 60, 0, 0, 20, 20}}) {
        SCOPED_TRACE(::testing::Message() << c.src_w << "x" << c.src_h);
        const auto src = halves(c.src_w, c.src_h);
        std::vector<std::uint8_t> out;
        scale_bgra_into(src.data(), c.src_w * 4, c.src_w, c.src_h, 20, 20, out);
        ASSERT_EQ(out.size(), 20u * 20u * 4u);
        for (std::uint32_t y = 0; y < 20; ++y)
            for (std::uint32_t x = 0; x < 20; ++x) {
                const std::uint8_t* p = &out[(static_cast<std::size_t>(y) * 20 + x) * 4];
                const bool inside = x >= c.left && x < c.left + c.w && y >= c.top && y < c.top + c.h;
                const bool red = inside && x < c.left + c.w / 2 + (c.w % 2);
                const bool blue = inside && x >= c.left + c.w / 2 + (c.w % 2);
                if (inside && c.w % 2 && x == c.left + c.w / 2) continue;  // the middle column of an odd width
                EXPECT_EQ(p[2], red ? 255 : 0) << x << "," << y;
                EXPECT_EQ(p[0], blue ? 255 : 0) << x << "," << y;
            }
    }
}
