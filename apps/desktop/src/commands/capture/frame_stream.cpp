#include "commands/capture/frame_stream.hpp"

#include <initializer_list>
#include <string_view>

#include "commands/audio/audio_feed_format.hpp"

namespace lorvek::commands::capture {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be(std::uint8_t* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

void element(Bytes& out, std::initializer_list<std::uint8_t> id, const Bytes& payload) {
    out.insert(out.end(), id);
    audio::append_ebml_size(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes uint_payload(std::uint64_t value) {
    Bytes b(8);
    put_be(b.data(), value, 8);
    return b;
}

Bytes text_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A size written in the full eight bytes, whatever its value.
void put_size8(std::uint8_t* out, std::uint64_t size) { put_be(out, size | (std::uint64_t{1} << 56), 8); }

}  // namespace

std::vector<std::uint8_t> frame_stream_header(std::uint32_t width, std::uint32_t height, PipeLayout layout,
                                              std::uint32_t rate) {
    Bytes ebml;
    element(ebml, {0x42, 0x86}, uint_payload(1));  // EBMLVersion
    element(ebml, {0x42, 0xF7}, uint_payload(1));  // EBMLReadVersion
    element(ebml, {0x42, 0xF2}, uint_payload(4));  // EBMLMaxIDLength
    element(ebml, {0x42, 0xF3}, uint_payload(8));  // EBMLMaxSizeLength
    element(ebml, {0x42, 0x82}, text_payload("matroska"));
    element(ebml, {0x42, 0x87}, uint_payload(4));  // DocTypeVersion
    element(ebml, {0x42, 0x85}, uint_payload(2));  // DocTypeReadVersion

    Bytes info;
    element(info, {0x2A, 0xD7, 0xB1}, uint_payload(1000));  // TimestampScale: 1 µs
    element(info, {0x4D, 0x80}, text_payload("lorvek"));
    element(info, {0x57, 0x41}, text_payload("lorvek"));

    Bytes video;
    element(video, {0xB0}, uint_payload(width));   // PixelWidth
    element(video, {0xBA}, uint_payload(height));  // PixelHeight
    element(video, {0x2E, 0xB5, 0x24}, text_payload(layout == PipeLayout::nv12 ? "NV12" : "I420"));  // ColourSpace

    Bytes track;
    element(track, {0xD7}, uint_payload(1));  // TrackNumber
    element(track, {0x73, 0xC5}, uint_payload(1));  // TrackUID
    element(track, {0x83}, uint_payload(1));  // TrackType: video
    element(track, {0x9C}, uint_payload(0));  // FlagLacing
    element(track, {0x86}, text_payload("V_UNCOMPRESSED"));
    element(track, {0x23, 0xE3, 0x83}, uint_payload(1'000'000'000ULL / (rate ? rate : 1)));  // DefaultDuration, ns
    element(track, {0xE0}, video);

    Bytes tracks;
    element(tracks, {0xAE}, track);

    Bytes out;
    element(out, {0x1A, 0x45, 0xDF, 0xA3}, ebml);
    out.insert(out.end(), {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // Segment, unknown size
    element(out, {0x15, 0x49, 0xA9, 0x66}, info);
    element(out, {0x16, 0x54, 0xAE, 0x6B}, tracks);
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
