// CPU per streamed MiB of the live stream in the real program, against `curl --data-binary` of the
// same bytes to the same sink, in one run. The program runs under a private Xvfb; its page sends a
// capture in the recordings root the way the live stream does (send_stream_part, 8 MiB at a time,
// one after another, through the bridge), and the back end reads each part from the file as the
// bytes leave. The figure is the CPU time of every process of the program (lorvek_desktop and its
// WebKit processes) over the stream; the baseline is curl's own CPU time (user + system) for one
// POST of the whole file. Both bodies go to a loopback sink in this process that hashes what
// arrives, so a run only counts when every byte arrived. Goal: ratio <= 2.
// LORVEK_BENCH_SHORT=1: 16 MiB, no goal judged.
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/upload_sink.hpp"
#include "support/webdriver.hpp"
#include "verdict.hpp"

extern char** environ;

using namespace lorvek;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t kPart = 8 * MiB;

std::string hex(const unsigned char* d, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), d, n);
    out.pop_back();
    return out;
}

// Random bytes (a capture does not compress); the sha256 of each 8 MiB part and of the whole.
std::vector<std::string> make_file(const fs::path& file, std::uint64_t size, std::string& whole) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(MiB / 8);
    std::vector<std::string> parts;
    crypto_hash_sha256_state all, part;
    crypto_hash_sha256_init(&all);
    crypto_hash_sha256_init(&part);
    unsigned char digest[crypto_hash_sha256_BYTES];
    for (std::uint64_t at = 0; at < size; at += MiB) {
        for (auto& w : block) w = gen();
        const auto* p = reinterpret_cast<const unsigned char*>(block.data());
        out.write(reinterpret_cast<const char*>(p), MiB);
        crypto_hash_sha256_update(&all, p, MiB);
        crypto_hash_sha256_update(&part, p, MiB);
        if ((at + MiB) % kPart == 0 || at + MiB >= size) {
            crypto_hash_sha256_final(&part, digest);
            parts.push_back(hex(digest, sizeof digest));
            crypto_hash_sha256_init(&part);
        }
    }
    crypto_hash_sha256_final(&all, digest);
    whole = hex(digest, sizeof digest);
    return parts;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// utime + stime of one process, in seconds (0 once it is gone).
double cpu_seconds(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double tree_cpu(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t p : pids) sum += cpu_seconds(p);
    return sum;
}

// curl's own CPU time for one POST of the whole file; negative when it failed.
double curl_cpu(const fs::path& file, const std::string& url, double& wall) {
    const std::string data = "@" + file.string();
    std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                                     "-H", "Expect:", "--data-binary", data, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    struct rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return -1;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The page sends the file as the live stream does: one part after another, each waiting for its reply.
const char* kStream = R"(
    const [path, size, part, url] = arguments;
    window.__benchStream = null;
    (async () => {
        let offset = 0;
        let n = 0;
        while (offset < size) {
            const r = await window.__lorvek.invoke('send_stream_part', {
                uploadId: 'bench-' + (n++), filePath: path, videoId: null, offset, len: Math.min(part, size - offset),
                url: url + '?offset=' + offset, headers: { Authorization: 'Bearer bench-token' } });
            if (r.status !== 200 || r.bytes <= 0) throw new Error('part at ' + offset + ': ' + JSON.stringify(r));
            offset += r.bytes;
        }
        return offset;
    })().then((sent) => { window.__benchStream = { sent }; }, (e) => { window.__benchStream = { error: String(e) }; });
    return true;
)";

}  // namespace

int main() {
    bench::Verdict verdict;
    const bool short_mode = bench::short_mode();
    const std::uint64_t size = (short_mode ? 16 : 256) * MiB;
    const std::string name = "live stream CPU per MiB against curl, " + std::to_string(size / MiB) + " MiB";
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
        testing::DrivenWindow w(LORVEK_BIN_DIR "/lorvek_desktop");
        // The recordings root the program uses when none is chosen.
        const fs::path root = fs::path(w.home.path()) / "Videos" / "lorvek" / "session_bench";
        fs::create_directories(root);
        const fs::path file = root / "capture.mp4";
        std::string whole;
        const auto part_sha = make_file(file, size, whole);
        testing::UploadSink sink;
        const pid_t program = testing::program_pid(LORVEK_BIN_DIR "/lorvek_desktop", w.home.path());
        if (program <= 0) throw std::runtime_error("the driven program was not found");
        const auto shown = w.driver->run(R"(
            for (let i = 0; i < 400; i++) {
                if (window.__lorvek && document.querySelector('button')) return true;
                await new Promise((r) => setTimeout(r, 50));
            })");
        if (shown != true) throw std::runtime_error("the page never showed");
        // Let start-up work settle, so it is not counted.
        std::this_thread::sleep_for(std::chrono::seconds(short_mode ? 1 : 3));

        const auto pids = testing::process_tree(program);
        const double cpu0 = tree_cpu(pids);
        const auto start = std::chrono::steady_clock::now();
        const auto started = w.driver->run(kStream, nlohmann::json::array({file.string(), size, kPart, sink.url("/api/sessions/s1/videos/v1/parts")}));
        if (started != true) throw std::runtime_error("the page could not start the stream: " + started.dump());
        nlohmann::json outcome;
        for (int i = 0; i < 4 * 600 && outcome.is_null(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            outcome = w.driver->run("return window.__benchStream;");
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The poll itself costs the program a little; it is counted (a user's page polls too).
        const double program_cpu = tree_cpu(pids) - cpu0;
        if (outcome.is_null()) throw std::runtime_error("the stream did not end within 10 minutes");
        if (!outcome.contains("sent")) throw std::runtime_error("the stream failed: " + outcome.dump());
        const auto got = sink.received();
        bool same = got.size() == part_sha.size();
        for (std::size_t i = 0; same && i < got.size(); ++i)
            same = got[i].complete && got[i].part_sha256 == part_sha[i] &&
                   got[i].headers.count("authorization") && got[i].headers.at("authorization") == "Bearer bench-token";

        double curl_wall = 0;
        const double curl = curl_cpu(file, sink.url("/api/sessions/s1/videos/v2/parts?offset=0"), curl_wall);
        if (curl < 0) throw std::runtime_error("curl --data-binary did not send the file");
        const auto all = sink.received();
        const bool curl_same = all.size() == got.size() + 1 && all.back().complete && all.back().part_sha256 == whole;

        const double mib = static_cast<double>(size) / MiB;
        std::printf("program: %zu parts in %.2f s, %.3f CPU s over %zu processes; curl --data-binary: %.2f s, %.3f CPU s; "
                    "bytes %s / %s\n",
                    got.size(), wall, program_cpu, pids.size(), curl_wall, curl, same ? "match" : "DIFFER",
                    curl_same ? "match" : "DIFFER");
        std::fflush(stdout);
        if (!same || !curl_same) throw std::runtime_error("the bytes received differ from the file");
        // A floor of one clock tick, so a very fast curl does not make the ratio infinite.
        const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double figure = program_cpu / mib * 1000.0;
        const double baseline = std::max(curl, tick) / mib * 1000.0;
        verdict.goal(name, figure, baseline, "ms CPU/MiB", "ratio <= 2", figure / baseline <= 2.0);
    } catch (const std::exception& e) {
        verdict.failed(name, e.what());
    }
    return verdict.exit_status();
}
