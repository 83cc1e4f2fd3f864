// Live-upload reads: read_stream_range in 4 MiB slices (path rule, sidecar check, range read each
// time) against `dd` reading the same file with 4 MiB blocks, in the same run. Goal: >= 0.8.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/streams.hpp"
#include "core/child_process.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek;
using namespace lorvek::commands::record;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Both sizes are whole numbers of the 1 MiB write block and of kSlice: 512 MiB makes 128 full
// slices, 32 MiB makes 8. The writing loop therefore ends at exactly this length, which ours()
// compares against.
const std::uint64_t kFileBytes = lorvek::bench::short_mode() ? 32ull << 20 : 512ull << 20;
constexpr std::uint32_t kSlice = 4u << 20;

// Walks the file from offset 0 until a slice comes back empty and returns bytes per second, or -1
// when a read fails or the total is not kFileBytes.
double ours(RecorderState& state, const lorvek::app::PathGrants& grants, const std::string& file) {
    auto start = Clock::now();
    std::uint64_t offset = 0;
    for (;;) {
        auto slice = stream_range(state, grants, file, "bench-video", offset, kSlice);
        if (!slice) {
            std::fprintf(stderr, "read failed: %s\n", slice.error().c_str());
            return -1;
        }
        // An empty slice is the end-of-file signal, so the timed loop makes one call beyond the
        // last data: 129 calls for 512 MiB when every slice is full.
        if (slice->data.empty()) break;
        // Advancing by what arrived, not by kSlice, leaves no gap when a slice is shorter than
        // asked.
        offset += slice->data.size();
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (offset != kFileBytes) {
        // A short read is a failed run, not a throughput.
        std::fprintf(stderr, "read %llu of %llu bytes\n", (unsigned long long)offset, (unsigned long long)kFileBytes);
        return -1;
    }
    return static_cast<double>(offset) / secs;
}

// The time covers starting the process and waiting for it to exit as well as the copying. The rate
// assumes that a successful dd read all kFileBytes.
double dd(const std::string& file) {
    auto start = Clock::now();
    auto out = core::Command("dd").args({"if=" + file, "of=/dev/null", "bs=4M"}).output();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || !out->status.success()) return -1;
    return static_cast<double>(kFileBytes) / secs;
}

}  // namespace

int main() {
    testing::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "rec";
    const fs::path session = root / "recording_bench";
    fs::create_directories(session);
    RecordingMeta meta;
    meta.started_at_iso = "2026-01-01T00:00:00Z";
    // This is the same id that ours() passes to stream_range with each slice.
    meta.stream_video_id = "bench-video";
    meta.stream_session_id = "bench-session";
    lorvek::bench::Verdict verdict;
    if (!write_sidecar(session, meta)) {
        verdict.failed("stream read throughput", "could not write the sidecar");
        return verdict.exit_status();
    }
    const std::string file = (session / "capture.mp4").string();
    {
        // The stream lives in its own scope so that it is flushed and closed before any reader
        // opens the file.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        for (std::uint64_t n = 0; n < kFileBytes; n += block.size()) out.write(block.data(), block.size());
    }
    RecorderState state;
    const lorvek::app::PathGrants grants;
    (void)state.output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });

    dd(file);  // both readers then find the file in the page cache
    double best_ours = 0, best_dd = 0;
    for (int round = 0; round < 5; ++round) {
        // The declarators run left to right, so dd goes first in each round and the two readers
        // never overlap.
        const double d = dd(file), o = ours(state, grants, file);
        if (d < 0 || o < 0) {
            verdict.failed("stream read throughput", d < 0 ? "dd failed" : "read_stream_range failed or read short");
            return verdict.exit_status();
        }
        // Each side keeps its own fastest round, so the ratio may compare two different rounds.
        best_dd = std::max(best_dd, d);
        best_ours = std::max(best_ours, o);
    }
    const double ratio = best_ours / best_dd;
    std::printf("read_stream_range (4 MiB slices): %.0f MiB/s; dd bs=4M: %.0f MiB/s\n", best_ours / (1 << 20), best_dd / (1 << 20));
    verdict.goal("stream read throughput", best_ours / (1 << 20), best_dd / (1 << 20), "MiB/s", "ratio >= 0.80", ratio >= 0.8);
    return verdict.exit_status();
}
