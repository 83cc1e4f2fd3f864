// The picture's stream into ffmpeg: one endless Matroska stream of raw frames in the encoder's 4:2:0
// layout. Each frame is stamped with the time of its slot on the recording's clock (microseconds from
// the first picture), so a frame that could not be handed over in time moves nothing on the timeline:
// the one before it just lasts longer. Every frame lasts one slot unless a later one follows sooner,
// so the last one ends where the recording did.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "commands/capture/frame_pixels.hpp"

namespace lorvek::commands::capture {

// EBML header, Segment (unknown size), Info (microsecond timestamps) and the one video track.
std::vector<std::uint8_t> frame_stream_header(std::uint32_t width, std::uint32_t height, PipeLayout layout,
                                              std::uint32_t rate);

// What goes before one frame of `frame_bytes`: a Cluster at `at_us` that holds one SimpleBlock,
// both with their sizes written out, so the frame itself can follow as it is.
inline constexpr std::size_t kFrameBlockHeaderBytes = 4 + 8 + (1 + 1 + 8) + 1 + 8 + 4;
std::array<std::uint8_t, kFrameBlockHeaderBytes> frame_block_header(std::uint64_t at_us, std::size_t frame_bytes);

}  // namespace lorvek::commands::capture
