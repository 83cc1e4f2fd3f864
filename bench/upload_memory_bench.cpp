// Peak memory of the back end's upload of a 2 GiB file, against the file's size. The file is sparse,
// with random blocks at its start, middle and end; the upload command sends it (multipart POST, the
// service's default) to a loopback server in this process that hashes what arrives, so the run only
// counts when every byte arrived in order. The figure is this process's peak resident size (reset at
// idle through clear_refs) over its idle size. Goal: ratio <= 0.05.
// LORVEK_UPLOAD_BENCH_BYTES sets another size for a quick look.
#include <sodium.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "commands/record/state.hpp"
#include "commands/upload.hpp"
#include "ipc/events.hpp"
#include "support/command_call.hpp"
#include "support/sessions.hpp"
#include "support/upload_sink.hpp"
#include "verdict.hpp"

using namespace lorvek;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlock = 1 << 20;

std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

std::string hex(const unsigned char* d, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), d, n);
    out.pop_back();
    return out;
}

}  // namespace

int main() {
    bench::Verdict verdict;
    const char* env = std::getenv("LORVEK_UPLOAD_BENCH_BYTES");
    const std::uint64_t size = env ? std::strtoull(env, nullptr, 10) : 2ull << 30;
    const std::string name = size == (2ull << 30) ? "back-end upload peak memory at 2 GiB"
                                                  : "back-end upload peak memory at " + std::to_string(size) + " bytes";
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
        testing::TempDir dir;
        const fs::path root = fs::path(dir.path()) / "rec";
        fs::create_directories(root);
        // Sparse: only the random blocks take room, but say so plainly when even that is missing.
        struct statvfs vfs{};
        if (::statvfs(root.c_str(), &vfs) == 0 && vfs.f_bavail * vfs.f_frsize < 64 * kBlock) {
            verdict.failed(name, "less than 64 MiB free in " + root.string());
            return verdict.exit_status();
        }
        const fs::path file = root / "pov.mp4";
        crypto_hash_sha256_state expected;
        crypto_hash_sha256_init(&expected);
        {
            std::map<std::uint64_t, std::vector<char>> blocks;
            std::mt19937_64 gen(11);
            for (std::uint64_t at : {std::uint64_t{0}, size / 2 / kBlock * kBlock, size - kBlock}) {
                std::vector<char> b(kBlock);
                for (auto& c : b) c = static_cast<char>(gen());
                blocks[at] = std::move(b);
            }
            std::ofstream(file, std::ios::binary).close();
            fs::resize_file(file, size);
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            for (const auto& [at, b] : blocks) {
                out.seekp(static_cast<std::streamoff>(at));
                out.write(b.data(), static_cast<std::streamsize>(b.size()));
            }
            out.close();
            const std::vector<unsigned char> zero(kBlock, 0);
            for (std::uint64_t at = 0; at < size; at += kBlock) {
                const auto it = blocks.find(at);
                const auto* p = it == blocks.end() ? zero.data() : reinterpret_cast<const unsigned char*>(it->second.data());
                crypto_hash_sha256_update(&expected, p, std::min(kBlock, size - at));
            }
        }
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&expected, digest);
        const std::string sha = hex(digest, sizeof digest);

        app::App app;
        auto state = std::make_shared<commands::record::RecorderState>();
        (void)state->output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
        app.manage(state);
        testing::UploadSink server;
        std::uint64_t events = 0, last_sent = 0;
        ipc::ScopedEventSink sink([&](std::string_view event, const core::json::Value& p) {
            if (event != commands::kUploadProgressEvent) return;
            ++events;
            last_sent = p.at("sent").get<std::uint64_t>();
        });
        // Warm the runtime and libcurl first, so their one-time set-up does not count as the upload's.
        (void)testing::call_command(app, "upload_file",
                                    {{"uploadId", "warm"}, {"filePath", "/"}, {"url", server.url("/")}, {"method", "POST"},
                                     {"body", "multipart"}});

        const std::uint64_t idle_kb = status_kb("VmRSS");
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const auto start = std::chrono::steady_clock::now();
        const auto reply = testing::call_command(app, "upload_file",
                                                 {{"uploadId", "bench"},
                                                  {"filePath", file.string()},
                                                  {"url", server.url("/storage/up/v1")},
                                                  {"method", "POST"},
                                                  {"body", "multipart"},
                                                  {"fileName", "pov.mp4"},
                                                  {"contentType", "video/mp4"}},
                                                 std::chrono::seconds(1800));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t peak_kb = status_kb("VmHWM");
        if (reply.kind != ipc::Reply::Kind::json) {
            verdict.failed(name, "the upload failed: " + reply.text);
            return verdict.exit_status();
        }
        const auto got = server.received();
        const bool whole = got.size() == 1 && got[0].complete && got[0].part_sha256 == sha && got[0].part_bytes == size;
        const double file_mib = static_cast<double>(size) / (1 << 20);
        const double growth_mib = (peak_kb > idle_kb ? peak_kb - idle_kb : 0) / 1024.0;
        std::printf("upload_file of a %.0f MiB file: %.1f s (%.0f MiB/s), reply %s, %llu progress events (last at %llu bytes), "
                    "sha256 %s\n  resident at idle %.1f MiB, peak %.1f MiB, growth %.1f MiB\n",
                    file_mib, secs, file_mib / secs, reply.text.c_str(), static_cast<unsigned long long>(events),
                    static_cast<unsigned long long>(last_sent), whole ? "matches" : "DIFFERS", idle_kb / 1024.0,
                    peak_kb / 1024.0, growth_mib);
        if (!whole) {
            verdict.failed(name, "the bytes received differ from the file");
            return verdict.exit_status();
        }
        verdict.goal(name, growth_mib, file_mib, "MiB", "ratio <= 0.05", growth_mib / file_mib <= 0.05);
    } catch (const std::exception& e) {
        verdict.failed(name, e.what());
    }
    return verdict.exit_status();
}
