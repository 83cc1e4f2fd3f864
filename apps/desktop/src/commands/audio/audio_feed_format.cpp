/*
 * Builds the bytes of the Matroska stream by appending elements to byte vectors: an ID, a size and
 * a payload. Nested elements are built from the inside out, because a parent's size precedes its
 * content. write_feed_header gives the start of a connection, and write_feed_block then adds
 * blocks whose times come from the frame count kept in MatroskaBlockWriter. One writer must
 * therefore serve one connection, with its blocks written in order.
 */
#include "commands/audio/audio_feed_format.hpp"

#include <bit>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

namespace lorvek::commands::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An eight-byte size has 56 value bits, and the pattern with all of them set means "unknown size",
// so the largest usable value is one below it.
constexpr std::uint64_t kLargestKnownSize = (std::uint64_t{1} << 56) - 2;

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes the most significant byte first: 1,000,000 in width 3 becomes 0F 42 40. Bytes above the
// width are cut off silently, so the caller must choose one that fits.
void append_be(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// The header's own elements never come near the size limit.
void append_element(Bytes& out, std::initializer_list<std::uint8_t> id, std::span<const std::uint8_t> payload) {
    append(out, id);
    append_ebml_size(out, payload.size());
    append(out, payload);
}

Bytes uint_payload(std::uint64_t value, int width) {
    Bytes b;
    append_be(b, value, width);
    return b;
}

Bytes text_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes matroska_stream_start() {
    Bytes ebml;
    append_element(ebml, {0x42, 0x86}, uint_payload(1, 1));  // EBMLVersion
    append_element(ebml, {0x42, 0xF7}, uint_payload(1, 1));  // EBMLReadVersion
    append_element(ebml, {0x42, 0xF2}, uint_payload(4, 1));  // EBMLMaxIDLength
    append_element(ebml, {0x42, 0xF3}, uint_payload(8, 1));  // EBMLMaxSizeLength
    append_element(ebml, {0x42, 0x82}, text_payload("matroska"));
    append_element(ebml, {0x42, 0x87}, uint_payload(4, 1));  // DocTypeVersion
    append_element(ebml, {0x42, 0x85}, uint_payload(2, 1));  // DocTypeReadVersion
    Bytes out;
    append_element(out, {0x1A, 0x45, 0xDF, 0xA3}, ebml);
    append(out, {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // Segment, unknown size
    return out;
}

// The position of the marker bit tells a reader how long the size is. Each byte adds 7 value bits,
// and the all-ones value of each length is skipped because it means unknown: 126 fits in FE, but
// 127 needs 40 7F. A full block's 3844 becomes 4F 04.
void append_ebml_size(Bytes& out, std::uint64_t size) {
    int n = 1;
    while (n < 8 && size > (std::uint64_t{1} << (7 * n)) - 2) ++n;
    append_be(out, size | (std::uint64_t{1} << (7 * n)), n);
}

std::expected<Bytes, std::string> ebml_element(std::span<const std::uint8_t> id, std::span<const std::uint8_t> payload) {
    if (payload.size() > kLargestKnownSize) return std::unexpected(fmt::format("EBML size too large: {}", payload.size()));
    Bytes out;
    // Eight bytes is the longest size that can be written, so the result needs no second
    // allocation.
    out.reserve(id.size() + 8 + payload.size());
    append(out, id);
    append_ebml_size(out, payload.size());
    append(out, payload);
    return out;
}

Bytes write_feed_header(std::uint32_t rate, std::uint16_t channels) {
    Bytes info;
    append_element(info, {0x2A, 0xD7, 0xB1}, uint_payload(1'000'000, 3));  // TimecodeScale: 1 ms
    append_element(info, {0x4D, 0x80}, text_payload("lorvek"));
    append_element(info, {0x57, 0x41}, text_payload("lorvek"));

    Bytes audio;
    // The rate is stored as a big-endian double, hence the bit pattern and not the integer: 48000
    // becomes 40 E7 70 followed by five zero bytes. The samples themselves stay little-endian.
    append_element(audio, {0xB5}, uint_payload(std::bit_cast<std::uint64_t>(static_cast<double>(rate)), 8));
    append_element(audio, {0x9F}, channels < 256 ? uint_payload(channels, 1) : uint_payload(channels, 2));
    append_element(audio, {0x62, 0x64}, uint_payload(32, 1));  // BitDepth

    Bytes track;
    // write_feed_block puts this same number in front of each block, as 81; the two must agree.
    append_element(track, {0xD7}, uint_payload(1, 1));  // TrackNumber
    append_element(track, {0x73, 0xC5}, uint_payload(1, 1));  // TrackUID
    append_element(track, {0x83}, uint_payload(2, 1));  // TrackType: audio
    append_element(track, {0x9C}, uint_payload(0, 1));  // FlagLacing
    append_element(track, {0x86}, text_payload("A_PCM/FLOAT/IEEE"));
    append_element(track, {0xE1}, audio);

    Bytes tracks;
    append_element(tracks, {0xAE}, track);

    Bytes out = matroska_stream_start();
    append_element(out, {0x15, 0x49, 0xA9, 0x66}, info);
    append_element(out, {0x16, 0x54, 0xAE, 0x6B}, tracks);
    return out;
}

void write_feed_block(MatroskaBlockWriter& w, std::span<const std::uint8_t> sample_bytes, Bytes& out) {
    // The time comes from the total frame count, not from adding up durations, so rounding cannot
    // build up. After 480 frames it is base_ms + 10.
    const std::uint64_t t = w.base_ms + w.frames_written * 1000 / kFeedRate;
    // A block 4990 ms into a cluster still joins it, and one at 5000 ms opens the next. This keeps
    // the offset well inside the signed 16 bits a block has for it. A cluster of unknown size is
    // ended by the start of the next.
    if (!w.cluster_open || t - w.cluster_timecode > kClusterSpanMs - 1) {
        append(out, {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        // Finds the fewest bytes that hold the time, at least one even for 0; 300 takes two, 01
        // 2C.
        int width = 1;
        while (width < 8 && (t >> (8 * width)) != 0) ++width;
        out.push_back(0xE7);
        append_ebml_size(out, static_cast<std::uint64_t>(width));
        append_be(out, t, width);
        w.cluster_open = true;
        w.cluster_timecode = t;
    }
    out.push_back(0xA3);
    append_ebml_size(out, 4 + sample_bytes.size());
    out.push_back(0x81);
    append_be(out, (t - w.cluster_timecode) % 65536, 2);
    // Marks a keyframe without lacing, in line with the track's FlagLacing of 0.
    out.push_back(0x80);
    append(out, sample_bytes);
    // A frame is 8 bytes, two 4-byte floats. Counting after the time was taken makes the next
    // block start where this one ends.
    w.frames_written += sample_bytes.size() / 8;
}

}  // namespace lorvek::commands::audio
