// The box filter must pass only whole, well-formed top-level boxes whatever it is fed, and never crash.
// The input is split into pushes at positions taken from its first bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/capture/mp4_stream.hpp"

namespace {

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Every output is a run of whole boxes: walk it and demand it ends exactly on a boundary.
void check_whole_boxes(const std::vector<std::uint8_t>& out) {
    std::size_t off = 0;
    while (off < out.size()) {
        if (out.size() - off < 8) std::abort();
        std::uint64_t len = be(&out[off], 4);
        if (len == 1) {
            if (out.size() - off < 16) std::abort();
            len = be(&out[off + 8], 8);
            if (len < 16) std::abort();
        }
        if (len < 8 || len > lorvek::commands::capture::kMaxMp4BoxBytes || len > out.size() - off) std::abort();
        off += static_cast<std::size_t>(len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t step = 1 + data[0] % 97;
    lorvek::commands::capture::Mp4BoxFilter filter;
    std::vector<std::uint8_t> all;
    for (std::size_t off = 1; off < size; off += step) {
        std::size_t n = std::min(step, size - off);
        auto out = filter.push({data + off, n});
        check_whole_boxes(out);
        all.insert(all.end(), out.begin(), out.end());
    }
    check_whole_boxes(all);
    // The passed bytes are a prefix of the stream: the filter never invents or reorders data.
    // (memcmp is never handed the null data of an empty vector.)
    if (all.size() > size - 1 || (!all.empty() && std::memcmp(all.data(), data + 1, all.size()) != 0)) std::abort();

    // The same stream through the direct-read path (the writer's reads into a box under way) must
    // pass exactly the same bytes.
    lorvek::commands::capture::Mp4BoxFilter direct;
    std::vector<std::uint8_t> again;
    auto sink = [&](const std::uint8_t* p, std::size_t n) { again.insert(again.end(), p, p + n); };
    for (std::size_t off = 1; off < size;) {
        std::size_t n = std::min(step, size - off);
        auto region = direct.reserve_pending(n);
        if (!region.empty()) {
            std::memcpy(region.data(), data + off, region.size());
            direct.commit_pending(region.size(), sink);
            off += region.size();
        } else {
            direct.feed({data + off, n}, sink);
            off += n;
        }
    }
    if (again != all || direct.stopped() != filter.stopped()) std::abort();
    return 0;
}
