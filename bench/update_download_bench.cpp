// Update download throughput: the updater's https fetch to the staging file (with progress callbacks),
// alone and with the minisign check it always runs, against `curl` fetching the same file from the same
// loopback https feed, in the same run. Goal: ratio >= 0.8 for each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update/updater.hpp"
#include "core/child_process.hpp"
#include "support/sessions.hpp"
#include "support/update_feed.hpp"
#include "verdict.hpp"

using namespace lorvek;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::uint64_t kFileBytes = lorvek::bench::short_mode() ? 8ull << 20 : 128ull << 20;
const int kRounds = lorvek::bench::short_mode() ? 1 : 5;
const char* kGoal = "update download throughput";
const char* kVerifiedGoal = "update download and signature check throughput";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes per second, or -1 when the run failed or was short.
double by_curl(const testing::HttpsFeed& feed, const std::string& url, const fs::path& out) {
    const auto start = Clock::now();
    auto run = core::Command("curl").args({"-sS", "--fail", "--cacert", feed.ca_file(), "-o", out.string(), url}).output();
    const double secs = seconds_since(start);
    std::error_code ec;
    const bool ok = run && run->status.success() && fs::file_size(out, ec) == kFileBytes;
    if (!ok) std::fprintf(stderr, "curl: %s\n", run ? run->stderr_text.c_str() : run.error().c_str());
    fs::remove(out, ec);
    return ok ? static_cast<double>(kFileBytes) / secs : -1;
}

double by_updater(const update::Release& release, const update::FetchOptions& options, const std::string& pubkey,
                  const fs::path& out, bool verify) {
    std::uint64_t received = 0;
    std::uint64_t chunks = 0;
    const auto started = [](std::int64_t) {};
    const auto chunk = [&](std::size_t n) {
        received += n;
        ++chunks;
    };
    const auto start = Clock::now();
    try {
        if (verify) update::download_verified(release, out, options, pubkey, started, chunk);
        else update::fetch_file(release.url, out, options, started, chunk);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "updater: %s\n", e.what());
        return -1;
    }
    const double secs = seconds_since(start);
    std::error_code ec;
    fs::remove(out, ec);
    return received == kFileBytes ? static_cast<double>(kFileBytes) / secs : -1;
}

}  // namespace

int main() {
    bench::Verdict verdict;
    try {
        testing::TempDir dir;
        const fs::path root = fs::path(dir.path()) / "feed";
        fs::create_directories(root);
        // The release file is named after its version, which the signature's trusted comment then names.
        const fs::path file = root / "Lorvek-99.0.0-x86_64.AppImage";
        {
            // Not a repeating pattern, so nothing on the way can shortcut it.
            std::ofstream out(file, std::ios::binary);
            std::vector<std::uint32_t> block(1 << 18);
            std::uint32_t x = 2463534242u;
            for (std::uint64_t n = 0; n < kFileBytes; n += block.size() * 4) {
                for (auto& w : block) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    w = x;
                }
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
            }
        }
        testing::MinisignKey key(fs::path(dir.path()) / "keys");
        update::Release release;
        release.version = "99.0.0";
        release.signature = key.sign(file);
        testing::HttpsFeed feed(root);
        release.url = feed.url(file.filename().string());
        const update::FetchOptions options{feed.ca_file(), 300};
        const fs::path out = fs::path(dir.path()) / "download";

        double best_curl = 0, best_ours = 0, best_fetch = 0;
        for (int round = 0; round < kRounds; ++round) {
            const double c = by_curl(feed, release.url, out);
            const double o = by_updater(release, options, key.pubkey(), out, true);
            const double f = by_updater(release, options, key.pubkey(), out, false);
            if (c < 0 || o < 0 || f < 0) {
                const char* why = c < 0 ? "curl failed or fetched short" : "the updater's download failed or was short";
                verdict.failed(kGoal, why);
                verdict.failed(kVerifiedGoal, why);
                return verdict.exit_status();
            }
            best_curl = std::max(best_curl, c);
            best_ours = std::max(best_ours, o);
            best_fetch = std::max(best_fetch, f);
        }
        const double mib = 1 << 20;
        std::printf("%llu MiB over loopback https, best of %d: updater %.0f MiB/s (fetch alone %.0f MiB/s), curl %.0f MiB/s\n",
                    static_cast<unsigned long long>(kFileBytes >> 20), kRounds, best_ours / mib, best_fetch / mib,
                    best_curl / mib);
        // The download as curl does it (to disk), and the download as the user waits for it, with the
        // signature's digest taken on the way.
        verdict.goal(kGoal, best_fetch / mib, best_curl / mib, "MiB/s", "ratio >= 0.80", best_fetch / best_curl >= 0.8);
        verdict.goal(kVerifiedGoal, best_ours / mib, best_curl / mib, "MiB/s", "ratio >= 0.80", best_ours / best_curl >= 0.8);
    } catch (const std::exception& e) {
        verdict.failed(kGoal, e.what());
        verdict.failed(kVerifiedGoal, e.what());
    }
    return verdict.exit_status();
}
