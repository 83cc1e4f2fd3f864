/*
 * Pins the bytes of the Matroska stream that carries feed audio: a header once, then blocks of 480
 * frames (10 ms) grouped into clusters of five seconds. The block writer keeps its frame count and
 * cluster time between calls, so the calls form one sequence. The output is cleared between calls
 * so that sizes and offsets refer to a single block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "commands/audio/audio_feed_format.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::audio;
using Bytes = std::vector<std::uint8_t>;

TEST(FeedHeader, IsTheFixedTrackOf48kStereoFloat) {
    Bytes h = write_feed_header(48000, 2);
    ASSERT_EQ(h.size(), 139u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 9), (Bytes{0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81, 0x01}));
    // Segment of unknown size right after the 40-byte EBML header.
    EXPECT_EQ(Bytes(h.begin() + 40, h.begin() + 52),
              (Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The track ends with SamplingFrequency 48000.0, Channels 2 and BitDepth 32.
    const Bytes tail{0xB5, 0x88, 0x40, 0xE7, 0x70, 0, 0, 0, 0, 0, 0x9F, 0x81, 0x02, 0x62, 0x64, 0x81, 0x20};
    EXPECT_EQ(Bytes(h.end() - static_cast<std::ptrdiff_t>(tail.size()), h.end()), tail);
    // 300 does not fit in one byte, so the channel count takes two (1 * 256 + 44) and its size
    // byte grows with it.
    Bytes wide = write_feed_header(48000, 300);
    const Bytes channels{0x9F, 0x82, 0x01, 0x2C};
    EXPECT_NE(std::search(wide.begin(), wide.end(), channels.begin(), channels.end()), wide.end());
}

TEST(EbmlElement, SizesUseTheShortestVarint) {
    struct Case {
        std::size_t size;
        Bytes encoded;
    };
    // One size byte has 7 value bits, but all ones is reserved for an unknown size. So 126 still
    // fits in one byte while 127 needs two, and 16383 moves on to three for the same reason.
    for (const auto& c : {Case{0, {0x80}}, Case{126, {0xFE}}, Case{127, {0x40, 0x7F}}, Case{16382, {0x7F, 0xFE}},
                          Case{16383, {0x20, 0x3F, 0xFF}}}) {
        Bytes payload(c.size, 0xAA);
        const Bytes id{0xA3};
        auto e = ebml_element(id, payload);
        ASSERT_TRUE(e) << c.size;
        EXPECT_EQ(Bytes(e->begin() + 1, e->begin() + 1 + static_cast<std::ptrdiff_t>(c.encoded.size())), c.encoded)
            << c.size;
        EXPECT_EQ(e->size(), 1 + c.encoded.size() + c.size);
    }
}

TEST(FeedBlocks, TimecodesCountFramesAndClustersSpanFiveSeconds) {
    MatroskaBlockWriter w;
    // A realistic base in milliseconds: it lies above 2^40 and below 2^48, hence the 6-byte
    // timecode checked below.
    w.base_ms = 1'765'000'000'000;
    const Bytes samples(kBlockBytes, 0);
    Bytes out;
    write_feed_block(w, samples, out);
    // Cluster of unknown size, a 6-byte timecode, then the 3,847-byte block at relative time 0.
    ASSERT_EQ(out.size(), 12 + 2 + 6 + kFullBlockOnWire);
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 14), (Bytes{0xE7, 0x86}));
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 27), (Bytes{0xA3, 0x4F, 0x04, 0x81, 0x00, 0x00, 0x80}));
    for (int block = 2; block <= 500; ++block) {
        out.clear();
        write_feed_block(w, samples, out);
        // The bare block size proves that no cluster header was slipped in before the 501st block.
        ASSERT_EQ(out.size(), kFullBlockOnWire) << block;
    }
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 6), (Bytes{0x13, 0x7E}));  // 4,990 ms into the cluster
    out.clear();
    write_feed_block(w, samples, out);
    EXPECT_EQ(out[0], 0x1F);  // the 501st block opens the next cluster
    EXPECT_EQ(w.cluster_timecode, w.base_ms + 5000);
    EXPECT_EQ(w.frames_written, 501u * 480u);

    // A time of zero is still written as one byte, not as an empty value.
    MatroskaBlockWriter zero;
    out.clear();
    write_feed_block(zero, samples, out);
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 15), (Bytes{0xE7, 0x81, 0x00}));
}
