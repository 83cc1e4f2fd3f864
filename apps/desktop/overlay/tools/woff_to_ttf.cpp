// Build-time tool: unwraps a WOFF (1.0) font into the plain TrueType/OpenType file it wraps, so the
// overlay's font folder can hold a face that web font packages ship only as WOFF. (fontconfig reads
// WOFF, but the text shaper reads plain font files only.)
//   woff_to_ttf <in.woff> <out.ttf>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

// Reads a big-endian value without a bounds check, so the caller must know that `at + 3` is inside
// the buffer. The unsigned widening keeps a high first byte out of the sign bit.
std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t be16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put32(std::vector<unsigned char>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void put16(std::vector<unsigned char>& b, std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// Returns 1 so that main can report and leave in one statement.
int fail(const std::string& why) {
    std::fprintf(stderr, "woff_to_ttf: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: woff_to_ttf <in.woff> <out.ttf>");
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> w((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first so the reads of the 44-byte header stay in bounds. A file that
    // could not be opened reads as empty and ends here too.
    if (w.size() < 44 || be32(w, 0) != 0x774F4646u) return fail(std::string(argv[1]) + " is not a WOFF file");
    const std::uint32_t flavor = be32(w, 4);
    const std::uint16_t count = be16(w, 12);
    // Ten tables need 44 + 200 = 244 bytes. This check covers every directory read in the loop
    // below.
    if (count == 0 || 44 + std::size_t{count} * 20 > w.size()) return fail("bad table directory");

    struct Table {
        std::uint32_t tag, checksum;
        std::vector<unsigned char> data;
    };
    std::vector<Table> tables;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t e = 44 + std::size_t{i} * 20;
        const std::uint32_t tag = be32(w, e), offset = be32(w, e + 4), comp = be32(w, e + 8), orig = be32(w, e + 12);
        if (std::size_t{offset} + comp > w.size() || comp > orig) return fail("a table lies outside the file");
        Table t{tag, be32(w, e + 16), std::vector<unsigned char>(orig)};
        // WOFF stores a table as it is when compression does not make it smaller; equal lengths
        // mark that case.
        if (comp == orig) {
            std::copy(w.begin() + offset, w.begin() + offset + comp, t.data.begin());
        } else {
            // `got` goes in as the buffer's capacity and comes back as the bytes written, so a
            // short table is caught as well.
            uLongf got = orig;
            if (uncompress(t.data.data(), &got, w.data() + offset, comp) != Z_OK || got != orig)
                return fail("a table does not inflate");
        }
        tables.push_back(std::move(t));
    }
    // The font directory has to be in tag order. Both output passes follow this order.
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.tag < b.tag; });

    // Finds the largest power of two not above the count. For 10 tables the selector is 3, the
    // range 8 * 16 = 128 and the last field 160 - 128 = 32.
    std::uint16_t selector = 0;
    while ((2u << selector) <= count) ++selector;
    const std::uint16_t range = static_cast<std::uint16_t>((1u << selector) * 16);
    std::vector<unsigned char> out;
    put32(out, flavor);
    put16(out, count);
    put16(out, range);
    put16(out, selector);
    put16(out, static_cast<std::uint16_t>(count * 16 - range));
    // Data starts after the 12-byte header and 16 bytes per table: 172 for 10 tables.
    std::uint32_t at = 12 + std::uint32_t{count} * 16;
    for (const Table& t : tables) {
        put32(out, t.tag);
        put32(out, t.checksum);
        put32(out, at);
        put32(out, static_cast<std::uint32_t>(t.data.size()));
        // Rounds up to a multiple of 4, so 13 bytes take 16; the directory keeps the true length.
        at += (static_cast<std::uint32_t>(t.data.size()) + 3u) & ~3u;
    }
    // Must use the same order and padding as the offsets above.
    for (const Table& t : tables) {
        out.insert(out.end(), t.data.begin(), t.data.end());
        while (out.size() % 4) out.push_back(0);
    }
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
