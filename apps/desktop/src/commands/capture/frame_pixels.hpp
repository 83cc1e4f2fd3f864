// Captured BGRA frames turned into the 4:2:0 layout the encoder takes, before they go down the frame
// pipe: a third of the bytes through the pipe, and ffmpeg has no conversion left to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <string_view>

namespace lorvek::commands::capture {

enum class PipeLayout {
    yuv420p,  // Y plane, then U, then V, each chroma plane a quarter of Y
    nv12,     // Y plane, then one plane of U,V pairs
};

std::string_view pipe_layout_name(PipeLayout layout);  // ffmpeg's pixel format name

// 4:2:0 needs even sizes: a frame's last odd row or column is left out.
constexpr std::uint32_t even_size(std::uint32_t n) { return n & ~1u; }

// Bytes of one converted frame of the (even) size width × height.
constexpr std::size_t pipe_frame_bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * 3 / 2;
}

// Converts the top-left width × height (both even) of a BGRA image whose rows lie `stride` bytes
// apart into `out` (pipe_frame_bytes(width, height) bytes). BT.601 limited range, as ffmpeg's own
// conversion makes it; each chroma sample is the rounded mean of its 2×2 pixels. Alpha is ignored.
void bgra_to_pipe_layout(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         PipeLayout layout, std::uint8_t* out);

// A BGRA image of another size (a window resized mid-recording) scaled into `width` × `height`,
// aspect kept, centred on black, into `out` (tightly packed BGRA). Each pixel takes the source pixel
// under its centre.
void scale_bgra_into(const std::uint8_t* bgra, std::size_t stride, std::uint32_t src_width, std::uint32_t src_height,
                     std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out);

// The same conversion one pixel at a time, for checking the fast one.
void bgra_to_pipe_layout_reference(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, PipeLayout layout, std::uint8_t* out);

}  // namespace lorvek::commands::capture
