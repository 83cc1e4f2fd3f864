/*
 * Turns BGRA into 4:2:0 two rows at a time, since each chroma sample covers a 2×2 square. A shared
 * template finds the planes inside the output buffer, gives the largest multiple of 16 pixels to
 * the SSE2 code where the build has it, and leaves the remaining columns to the scalar loop. Both
 * use the same integer weights and rounding, so the fast and reference conversions agree byte for
 * byte. Scaling is a separate earlier step that yields BGRA of the wanted size, and nothing is
 * kept between calls.
 */
#include "commands/capture/frame_pixels.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lorvek::commands::capture {
namespace {

// BT.601 with 8-bit weights: Y in 16..235, U and V in 16..240.
inline std::uint8_t luma(int b, int g, int r) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// The weights add up to zero, so any grey gives 128. The shift has to round down: for b=0, g=r=255
// the sum is -28432, which shifts to -112 and gives 16.
inline std::uint8_t blue_diff(int b, int g, int r) {
    return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t red_diff(int b, int g, int r) {
    return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Pointers into the caller's one output buffer; nothing here owns memory. Strides are in bytes.
struct Planes {
    std::uint8_t* y;
    std::uint8_t* u;  // nv12: the pairs
    std::uint8_t* v;  // nv12: unused
    std::size_t y_stride, c_stride;
};

// Expects even sizes. For 4×2 in yuv420p, Y takes bytes 0-7, U starts at 8 and V at 10, 12 bytes
// in all. An nv12 chroma row is as long as a luma row, because it holds width / 2 pairs of two
// bytes.
Planes planes_of(std::uint8_t* out, std::uint32_t width, std::uint32_t height, PipeLayout layout) {
    std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    if (layout == PipeLayout::nv12) return {out, out + luma_bytes, nullptr, width, width};
    return {out, out + luma_bytes, out + luma_bytes + luma_bytes / 4, width, width / 2};
}

// Pixels [from, to) of one row pair, one at a time.
void convert_pairs(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t to,
                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, PipeLayout layout) {
    // Both bounds must be even, as each step reads and writes two pixels of each row.
    for (std::uint32_t x = from; x < to; x += 2) {
        const std::uint8_t* a = row0 + x * 4;
        const std::uint8_t* b = row1 + x * 4;
        y0[x] = luma(a[0], a[1], a[2]);
        y0[x + 1] = luma(a[4], a[5], a[6]);
        y1[x] = luma(b[0], b[1], b[2]);
        y1[x + 1] = luma(b[4], b[5], b[6]);
        // Adding 2 before the shift rounds halves up: 10, 10, 11, 11 sum to 42, and 44 >> 2 is 11.
        int mb = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
        int mg = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
        int mr = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
        std::uint8_t cu = blue_diff(mb, mg, mr), cv = red_diff(mb, mg, mr);
        if (layout == PipeLayout::nv12) {
            // x is even, so it is also the byte offset of its pair: pixel 6 belongs to pair 3, at
            // bytes 6 and 7. The planar layout puts that sample at index 3.
            u[x] = cu;
            u[x + 1] = cv;
        } else {
            u[x / 2] = cu;
            v[x / 2] = cv;
        }
    }
}

#if defined(__SSE2__)
// 16 pixels of one row as blue, green and red in 16-bit lanes (pixels 0-7 in lo, 8-15 in hi).
struct Channels {
    __m128i b_lo, b_hi, g_lo, g_hi, r_lo, r_hi;
};

// Reads 64 bytes with unaligned loads, so rows may start at any address. Each pixel is one
// little-endian 32-bit lane with blue in the lowest byte, so shifts of 0, 8 and 16 bring each
// channel down to be masked. The signed pack cannot saturate, as no value exceeds 255.
inline Channels split(const std::uint8_t* p) {
    const __m128i byte = _mm_set1_epi32(0xff);
    __m128i q[4];
    for (int i = 0; i < 4; ++i) q[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    auto channel = [&](int shift, int first) {
        __m128i a = _mm_and_si128(_mm_srli_epi32(q[first], shift), byte);
        __m128i b = _mm_and_si128(_mm_srli_epi32(q[first + 1], shift), byte);
        return _mm_packs_epi32(a, b);
    };
    return {channel(0, 0), channel(0, 2), channel(8, 0), channel(8, 2), channel(16, 0), channel(16, 2)};
}

// Y of 16 pixels. The weighted sum stays below 2^16, so wrapping 16-bit products add up exactly.
inline __m128i luma16(const Channels& c) {
    const __m128i kr = _mm_set1_epi16(66), kg = _mm_set1_epi16(129), kb = _mm_set1_epi16(25);
    const __m128i round = _mm_set1_epi16(128), offset = _mm_set1_epi16(16);
    auto half = [&](__m128i b, __m128i g, __m128i r) {
        __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, kr), _mm_mullo_epi16(g, kg)),
                                  _mm_add_epi16(_mm_mullo_epi16(b, kb), round));
        // The shift must be logical: white sums to 56228, which a signed lane would take for a
        // negative number. Here it gives 219 + 16 = 235.
        return _mm_add_epi16(_mm_srli_epi16(s, 8), offset);
    };
    return _mm_packus_epi16(half(c.b_lo, c.g_lo, c.r_lo), half(c.b_hi, c.g_hi, c.r_hi));
}

// The rounded 2×2 means of one channel: 8 values from 16 pixels of two rows.
inline __m128i mean2x2(__m128i lo0, __m128i hi0, __m128i lo1, __m128i hi1) {
    const __m128i ones = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    // Adding the rows first and then multiplying by ones sums neighbouring columns, so each 32-bit
    // lane holds one 2×2 square, at most 1020. The pack keeps the squares in left-to-right order.
    __m128i sums = _mm_packs_epi32(_mm_madd_epi16(_mm_add_epi16(lo0, lo1), ones),
                                   _mm_madd_epi16(_mm_add_epi16(hi0, hi1), ones));
    return _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
}

// A chroma value of 8 means; every partial sum fits a signed 16-bit lane.
inline __m128i chroma8(__m128i b, __m128i g, __m128i r, short kb, short kg, short kr) {
    __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(kr)), _mm_mullo_epi16(g, _mm_set1_epi16(kg))),
                              _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(kb)), _mm_set1_epi16(128)));
    // Unlike luma, these sums can be negative, so the shift is arithmetic and matches the scalar
    // >>.
    return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

// Pixels [0, to) of one row pair, to a multiple of 16.
void convert_blocks(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t to, std::uint8_t* y0,
                    std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, PipeLayout layout) {
    for (std::uint32_t x = 0; x < to; x += 16) {
        Channels a = split(row0 + x * 4), b = split(row1 + x * 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(b));
        __m128i mb = mean2x2(a.b_lo, a.b_hi, b.b_lo, b.b_hi);
        __m128i mg = mean2x2(a.g_lo, a.g_hi, b.g_lo, b.g_hi);
        __m128i mr = mean2x2(a.r_lo, a.r_hi, b.r_lo, b.r_hi);
        // The weights go in blue, green, red order, the same as in blue_diff and red_diff.
        __m128i cu = chroma8(mb, mg, mr, 112, -74, -38), cv = chroma8(mb, mg, mr, -18, -94, 112);
        __m128i bytes = _mm_packus_epi16(cu, cv);  // 8 U, then 8 V
        if (layout == PipeLayout::nv12) {
            // Interleaves the low eight bytes (U) with the high eight (V) into U0 V0 U1 V1 and so
            // on, 16 bytes for 16 pixels.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
        } else {
            // Stores just eight bytes to each plane; a full 16-byte store would run past this
            // block's samples into the next row or plane.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), bytes);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(bytes, 8));
        }
    }
}
#endif

// Fast is settled at compile time. Without SSE2 both versions run the scalar loop over the whole
// width.
template <bool Fast>
void convert(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height, PipeLayout layout,
             std::uint8_t* out) {
    Planes p = planes_of(out, width, height, layout);
    // Needs a full pair of rows, so a last odd row is left out and a height below 2 writes
    // nothing.
    for (std::uint32_t y = 0; y + 1 < height; y += 2) {
        const std::uint8_t* row0 = bgra + y * stride;
        const std::uint8_t* row1 = row0 + stride;
        std::uint8_t* y0 = p.y + y * p.y_stride;
        std::uint8_t* y1 = y0 + p.y_stride;
        std::uint8_t* u = p.u + (y / 2) * p.c_stride;
        // nv12 has no V plane, so its null pointer is passed on without an offset.
        std::uint8_t* v = p.v ? p.v + (y / 2) * p.c_stride : nullptr;
        std::uint32_t done = 0;
#if defined(__SSE2__)
        if constexpr (Fast) {
            // A width of 1366 gives 1360 here, leaving six pixels for convert_pairs.
            done = width & ~15u;
            convert_blocks(row0, row1, done, y0, y1, u, v, layout);
        }
#endif
        convert_pairs(row0, row1, done, width & ~1u, y0, y1, u, v, layout);
    }
}

}  // namespace

std::string_view pipe_layout_name(PipeLayout layout) { return layout == PipeLayout::nv12 ? "nv12" : "yuv420p"; }

void bgra_to_pipe_layout(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         PipeLayout layout, std::uint8_t* out) {
    convert<true>(bgra, stride, width, height, layout, out);
}

void bgra_to_pipe_layout_reference(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, PipeLayout layout, std::uint8_t* out) {
    convert<false>(bgra, stride, width, height, layout, out);
}

void scale_bgra_into(const std::uint8_t* bgra, std::size_t stride, std::uint32_t src_width, std::uint32_t src_height,
                     std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
    // Clears the whole target first, which makes the borders black. The source must not lie inside
    // out, since this overwrites it and may move its storage.
    out.assign(static_cast<std::size_t>(width) * height * 4, 0);
    // An empty source leaves the black picture; returning here also keeps the divisions below from
    // dividing by zero.
    if (src_width == 0 || src_height == 0 || width == 0 || height == 0) return;
    // The largest size of the source's shape that fits, in whole pixels, centred.
    std::uint32_t w = width, h = static_cast<std::uint32_t>(static_cast<std::uint64_t>(width) * src_height / src_width);
    // Full width was tried first. For 800×600 into 1920×1080 it gives h = 1440, too tall, so h
    // becomes 1080 and w 1440, with 240 columns of black on each side.
    if (h > height) {
        h = height;
        w = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * src_width / src_height);
    }
    // A very flat or narrow source can round down to zero, as 4000×1 into 100×100 does, and w and
    // h are divisors below.
    w = std::max<std::uint32_t>(w, 1), h = std::max<std::uint32_t>(h, 1);
    const std::uint32_t left = (width - w) / 2, top = (height - h) / 2;
    // The source column for each target column is the same in every row, so it is worked out once.
    // Going from 4 columns to 2 picks columns 1 and 3; the result is always below src_width.
    std::vector<std::uint32_t> from_x(w);
    for (std::uint32_t x = 0; x < w; ++x)
        from_x[x] = static_cast<std::uint32_t>((2 * static_cast<std::uint64_t>(x) + 1) * src_width / (2 * w));
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto sy = static_cast<std::uint32_t>((2 * static_cast<std::uint64_t>(y) + 1) * src_height / (2 * h));
        const auto* row = reinterpret_cast<const std::uint32_t*>(bgra + sy * stride);
        auto* dst = reinterpret_cast<std::uint32_t*>(out.data() + (static_cast<std::size_t>(top + y) * width + left) * 4);
        for (std::uint32_t x = 0; x < w; ++x) std::memcpy(dst + x, row + from_x[x], 4);
    }
}

}  // namespace lorvek::commands::capture
