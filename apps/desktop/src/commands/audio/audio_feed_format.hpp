// The bytes of an audio feed: one endless Matroska stream of raw float PCM. A header once per
// connection (segment and clusters of unknown size, so it can be written as it is produced), then
// 10 ms SimpleBlocks whose timecodes count the frames already sent from the connection's wall clock.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::commands::audio {

inline constexpr std::uint32_t kFeedRate = 48000;
inline constexpr std::uint16_t kFeedChannels = 2;
inline constexpr std::size_t kBlockSamples = 960;  // 480 stereo frames, 10 ms
inline constexpr std::size_t kBlockBytes = kBlockSamples * 4;
inline constexpr std::size_t kFullBlockOnWire = 3847;
inline constexpr std::uint64_t kClusterSpanMs = 5000;

// An element with a known size: its ID bytes, the shortest size varint, the payload.
// Error: "EBML size too large: {size}" for payloads of 2^56 - 1 bytes or more.
std::expected<std::vector<std::uint8_t>, std::string> ebml_element(std::span<const std::uint8_t> id,
                                                                   std::span<const std::uint8_t> payload);
// The size varint alone, appended to `out` (the caller has checked the range).
void append_ebml_size(std::vector<std::uint8_t>& out, std::uint64_t size);

// Pieces of a stream header, shared with the picture stream's: an element whose payload is known
// to be small, a big-endian unsigned payload of `width` bytes, a text payload, and the opening every
// stream of ours has (the EBML header naming Matroska, then a Segment of unknown size, so the rest can
// be written as it is produced).
void append_element(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> id,
                    std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> uint_payload(std::uint64_t value, int width);
std::vector<std::uint8_t> text_payload(std::string_view text);
std::vector<std::uint8_t> matroska_stream_start();

// EBML header, Segment (unknown size), Info and one audio track of A_PCM/FLOAT/IEEE.
std::vector<std::uint8_t> write_feed_header(std::uint32_t rate, std::uint16_t channels);

struct MatroskaBlockWriter {
    bool cluster_open = false;
    std::uint64_t cluster_timecode = 0;
    std::uint64_t base_ms = 0;
    std::uint64_t frames_written = 0;
};

// Appends to `out` a cluster start when one is due, then the SimpleBlock of these sample bytes
// (little-endian float32, interleaved left/right).
void write_feed_block(MatroskaBlockWriter& writer, std::span<const std::uint8_t> sample_bytes,
                      std::vector<std::uint8_t>& out);

}  // namespace lorvek::commands::audio
