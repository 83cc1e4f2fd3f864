#include "commands/capture/frame_stream.hpp"

#include "commands/audio/audio_feed_format.hpp"

namespace lorvek::commands::capture {

namespace {

using Bytes = std::vector<std::uint8_t>;
using audio::append_element;
using audio::text_payload;
using audio::uint_payload;

void put_be(std::uint8_t* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// A size written in the full eight bytes, whatever its value.
void put_size8(std::uint8_t* out, std::uint64_t size) { put_be(out, size | (std::uint64_t{1} << 56), 8); }

}  // namespace

std::vector<std::uint8_t> frame_stream_header(std::uint32_t width, std::uint32_t height, PipeLayout layout,
                                              std::uint32_t rate) {
    Bytes info;
    append_element(info, {0x2A, 0xD7, 0xB1}, uint_payload(1000, 8));  // TimestampScale: 1 µs
    append_element(info, {0x4D, 0x80}, text_payload("lorvek"));
    append_element(info, {0x57, 0x41}, text_payload("lorvek"));

    Bytes video;
    append_element(video, {0xB0}, uint_payload(width, 8));   // PixelWidth
    append_element(video, {0xBA}, uint_payload(height, 8));  // PixelHeight
    append_element(video, {0x2E, 0xB5, 0x24}, text_payload(layout == PipeLayout::nv12 ? "NV12" : "I420"));  // ColourSpace

    Bytes track;
    append_element(track, {0xD7}, uint_payload(1, 8));  // TrackNumber
    append_element(track, {0x73, 0xC5}, uint_payload(1, 8));  // TrackUID
    append_element(track, {0x83}, uint_payload(1, 8));  // TrackType: video
    append_element(track, {0x9C}, uint_payload(0, 8));  // FlagLacing
    append_element(track, {0x86}, text_payload("V_UNCOMPRESSED"));
    append_element(track, {0x23, 0xE3, 0x83}, uint_payload(1'000'000'000ULL / (rate ? rate : 1), 8));  // DefaultDuration, ns
    append_element(track, {0xE0}, video);

    Bytes tracks;
    append_element(tracks, {0xAE}, track);

    Bytes out = audio::matroska_stream_start();
    append_element(out, {0x15, 0x49, 0xA9, 0x66}, info);
    append_element(out, {0x16, 0x54, 0xAE, 0x6B}, tracks);
    return out;
}

std::array<std::uint8_t, kFrameBlockHeaderBytes> frame_block_header(std::uint64_t at_us, std::size_t frame_bytes) {
    std::array<std::uint8_t, kFrameBlockHeaderBytes> h{};
    std::uint8_t* p = h.data();
    const std::uint64_t block = 4 + frame_bytes;           // track, relative time, flags, frame
    const std::uint64_t cluster = (1 + 1 + 8) + (1 + 8 + block);  // Timestamp, then the SimpleBlock
    put_be(p, 0x1F43B675, 4), p += 4;  // Cluster
    put_size8(p, cluster), p += 8;
    *p++ = 0xE7;  // Timestamp
    *p++ = 0x88;  // eight bytes
    put_be(p, at_us, 8), p += 8;
    *p++ = 0xA3;  // SimpleBlock
    put_size8(p, block), p += 8;
    *p++ = 0x81;  // track 1
    *p++ = 0, *p++ = 0;  // at the cluster's time
    *p++ = 0x80;  // a key frame: every raw frame stands alone
    return h;
}

}  // namespace lorvek::commands::capture
