// Peak memory of an upload of a 2 GiB file, against the file's size. The file is sparse, with random
// blocks at its start, middle and end; it is sent as a multipart POST (the service's default) to a
// loopback server in this process that hashes what arrives, so a run only counts when every byte
// arrived in order. Two figures, goal ratio <= 0.05 each:
//   - the upload command alone, in this process: its peak resident size (reset at idle through
//     clear_refs) over its idle size;
//   - the real program under a private Xvfb, its page calling upload_file through the bridge: the
//     growth over idle of every process that takes part (lorvek_desktop and its WebKit processes),
//     each one's peak summed, or the largest sampled sum of present sizes when that is larger.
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
#include <set>
#include <sstream>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "ipc/app.hpp"
#include "commands/record/state.hpp"
#include "commands/media/upload.hpp"
#include "ipc/events.hpp"
#include "support/command_call.hpp"
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/upload_sink.hpp"
#include "support/webdriver.hpp"
#include "verdict.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
namespace fs = std::filesystem;

namespace {

// The unit for writing, hashing and placing the random blocks, and for the free-space check: 1
// MiB.
constexpr std::uint64_t kBlock = 1 << 20;

// Finds one field of this process's status and returns its number in kB, or 0 when the field is
// absent. The colon in the key stops a longer field name from matching, and strtoull skips the
// padding and stops before the unit, so "VmRSS:    5120 kB" gives 5120.
std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// sodium_bin2hex also writes a terminating NUL, so the buffer is one longer than the text and the
// last character is then dropped: a 32-byte digest needs 65 characters and returns 64.
std::string hex(const unsigned char* d, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), d, n);
    out.pop_back();
    return out;
}

// The sparse file and the sha256 of its whole length.
std::string make_sparse_file(const fs::path& file, std::uint64_t size) {
    crypto_hash_sha256_state expected;
    crypto_hash_sha256_init(&expected);
    // Keyed by file offset, and the source for both the writes and the digest, so the two agree
    // even when a small size makes two of the offsets equal and the later block replaces the
    // earlier.
    std::map<std::uint64_t, std::vector<char>> blocks;
    // The fixed seed gives the same content, and so the same digest, on each run of a given size.
    std::mt19937_64 gen(11);
    // The middle offset is rounded down to a block boundary. For 2 GiB the offsets are 0,
    // 1073741824 and 2146435072, each a multiple of kBlock, which is what lets the hashing loop
    // find them by its own steps.
    for (std::uint64_t at : {std::uint64_t{0}, size / 2 / kBlock * kBlock, size - kBlock}) {
        std::vector<char> b(kBlock);
        for (auto& c : b) c = static_cast<char>(gen());
        blocks[at] = std::move(b);
    }
    // Creates the file empty, then resize_file extends it without writing data, which leaves a
    // hole.
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);
    // Opening with in as well as out keeps the length just set; out alone would truncate the file
    // to nothing.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [at, b] : blocks) {
        out.seekp(static_cast<std::streamoff>(at));
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    out.close();
    const std::vector<unsigned char> zero(kBlock, 0);
    for (std::uint64_t at = 0; at < size; at += kBlock) {
        // An offset without a random block lies in the hole, which reads as zeros, so the shared
        // zero block is hashed in its place. The digest thus covers the full length without
        // reading the file back.
        const auto it = blocks.find(at);
        const auto* p = it == blocks.end() ? zero.data() : reinterpret_cast<const unsigned char*>(it->second.data());
        crypto_hash_sha256_update(&expected, p, std::min(kBlock, size - at));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&expected, digest);
    return hex(digest, sizeof digest);
}

// A failed statvfs counts as enough room, so only a known shortage stops the run. f_bavail is the
// space open to unprivileged users, and the limit of 64 MiB is well above the three 1 MiB blocks
// written.
bool enough_room(const fs::path& dir) {
    // Sparse: only the random blocks take room.
    struct statvfs vfs{};
    return ::statvfs(dir.c_str(), &vfs) != 0 || vfs.f_bavail * vfs.f_frsize >= 64 * kBlock;
}

// Reads up to end of file and does not ask for the size first, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same lookup as status_kb for another process. One that has exited has no status file and
// gives 0, which the callers count as no growth.
std::uint64_t proc_kb(pid_t pid, const char* field) {
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// The kernel keeps at most 15 characters of the name, so longer ones appear cut in the printed
// rows.
std::string process_name(pid_t pid) {
    std::string comm = read_all("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Starts the upload in the page and returns at once; the page keeps the outcome in window.__benchUpload.
const char* kStartUpload = R"(
    const [request] = arguments;
    window.__benchUpload = null;
    window.__benchEvents = 0;
    const stop = await window.__lorvek.listen('upload-progress', () => window.__benchEvents++);
    window.__lorvek.invoke('upload_file', request).then(
        (reply) => { window.__benchUpload = { reply }; stop(); },
        (e) => { window.__benchUpload = { error: String(e) }; stop(); });
    return true;
)";

// Settles the driven program, records each process's idle size, starts the upload in the page and
// polls until the page holds an outcome. Growth is measured in two ways on the way, and the larger
// one is judged only after the server's digest matches the file's.
void in_program(bench::Verdict& verdict, std::uint64_t size, const std::string& name) {
    testing::DrivenWindow w(LORVEK_BIN_DIR "/lorvek_desktop");
    const fs::path root = fs::path(w.home.path()) / "Videos" / "lorvek" / "saved";
    fs::create_directories(root);
    if (!enough_room(root)) return verdict.failed(name, "less than 64 MiB free in " + root.string());
    const fs::path file = root / "pov.mp4";
    const std::string sha = make_sparse_file(file, size);
    testing::UploadSink server;
    const pid_t program = testing::program_pid(LORVEK_BIN_DIR "/lorvek_desktop", w.home.path());
    if (program <= 0) return verdict.failed(name, "the driven program was not found");

    // Idle: the sign-in screen is up and the processes' sizes have settled (three looks in a row, half a
    // second apart, within 1 MiB; at most 30 s). Each process's peak is then reset to its present size.
    const auto shown = w.driver->run(R"(
        for (let i = 0; i < 400; i++) {
            if ([...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Continue locally')) return true;
            await new Promise((r) => setTimeout(r, 50));
        })");
    // The script looks 400 times, 50 ms apart, and returns nothing if the button has not appeared
    // after about 20 s, so anything but true means it never showed.
    if (shown != true) return verdict.failed(name, "the sign-in screen never showed");
    // The process tree is walked anew on each call, so helpers that start while the program
    // settles are included.
    const auto tree_rss = [&] {
        std::uint64_t sum = 0;
        for (pid_t pid : testing::process_tree(program)) sum += proc_kb(pid, "VmRSS");
        return sum;
    };
    std::uint64_t last = tree_rss();
    for (int i = 0, steady = 0; i < 60 && steady < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::uint64_t now = tree_rss();
        // The sizes are unsigned, so the smaller is taken from the larger. A change above 1024 kB
        // sets the count back to 0; if the sizes never settle, the loop gives up after 60 looks
        // and the run goes on from there.
        steady = (now > last ? now - last : last - now) <= 1024 ? steady + 1 : 0;
        last = now;
    }
    std::map<pid_t, std::uint64_t> idle;
    for (pid_t pid : testing::process_tree(program)) {
        idle[pid] = proc_kb(pid, "VmRSS");
        // Writing 5 resets the kernel's VmHWM to the present resident size; without it the
        // start-up peak would count as the upload's. The temporary stream is destroyed at the end
        // of the statement, which flushes the write at once.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    }
    const auto start = std::chrono::steady_clock::now();
    // The outer array is the script's argument list, and its single object becomes request. The
    // script returns once the upload has been started, so the sampling below runs alongside it.
    const auto started = w.driver->run(kStartUpload, nlohmann::json::array({nlohmann::json{
                                                         {"uploadId", "bench"},
                                                         {"filePath", file.string()},
                                                         {"url", server.url("/storage/up/v1")},
                                                         {"method", "POST"},
                                                         {"body", "multipart"},
                                                         {"headers", {{"Authorization", "Bearer bench-token"}}},
                                                         {"fileName", "pov.mp4"},
                                                         {"contentType", "video/mp4"}}}));
    if (started != true) return verdict.failed(name, "the page could not start the upload: " + started.dump());
    // A second look on the side: the sum of the present sizes while the upload runs.
    std::uint64_t sampled_kb = 0;
    nlohmann::json outcome;
    // 7200 looks with a 250 ms pause make at least 30 minutes. The page's variable stays null
    // until the upload succeeds or fails, and either outcome ends the loop.
    for (int i = 0; i < 4 * 1800 && outcome.is_null(); ++i) {
        std::uint64_t sum = 0;
        // Only processes seen at idle are sampled; one started later enters the figure through the
        // peaks below.
        for (const auto& [pid, was] : idle) {
            const std::uint64_t now = proc_kb(pid, "VmRSS");
            // Shrinkage counts as 0, so memory given back by one process cannot hide growth in
            // another: 200 MiB at idle and 180 MiB now adds nothing.
            sum += now > was ? now - was : 0;
        }
        sampled_kb = std::max(sampled_kb, sum);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        outcome = w.driver->run("return window.__benchUpload;");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto events = w.driver->run("return window.__benchEvents;");
    std::uint64_t peaks_kb = 0;
    std::string rows;
    // The tree is read again after the upload. A process that was not there at idle has a baseline
    // of 0, so its whole peak counts as growth, while one that has exited is missing here and
    // shows only in the samples.
    for (pid_t pid : testing::process_tree(program)) {
        const std::uint64_t hwm = proc_kb(pid, "VmHWM");
        const std::uint64_t was = idle.contains(pid) ? idle[pid] : 0;
        peaks_kb += hwm > was ? hwm - was : 0;
        rows += "    " + process_name(pid) + " " + std::to_string(pid) + ": idle " + std::to_string(was / 1024) +
                " MiB, peak " + std::to_string(hwm / 1024) + " MiB\n";
    }
    if (outcome.is_null()) return verdict.failed(name, "the upload did not end within 30 minutes");
    if (!outcome.contains("reply")) return verdict.failed(name, "the upload failed: " + outcome.dump());
    const auto got = server.received();
    // Exactly one request must have arrived, complete, with the file's digest and length. A
    // repeated or cut-off upload would make the memory figure meaningless.
    const bool whole = got.size() == 1 && got[0].complete && got[0].part_sha256 == sha && got[0].part_bytes == size;
    const double file_mib = static_cast<double>(size) / (1 << 20);
    // The processes may peak at different moments, so the summed peaks can exceed what was
    // resident at any one time; that errs on the high side. The samples cover what the final walk
    // of the tree can no longer see.
    const double growth_mib = static_cast<double>(std::max(peaks_kb, sampled_kb)) / 1024.0;
    std::printf("upload_file from the program's page, %.0f MiB: %.1f s, reply %s, %s progress events in the page, sha256 %s\n%s"
                "  growth over idle: peaks summed over the processes %.1f MiB, largest sampled sum of present sizes %.1f MiB; "
                "the figure is the larger\n",
                file_mib, secs, outcome["reply"].dump().c_str(), events.dump().c_str(), whole ? "matches" : "DIFFERS",
                rows.c_str(), peaks_kb / 1024.0, sampled_kb / 1024.0);
    std::fflush(stdout);
    if (!whole) return verdict.failed(name, "the bytes received differ from the file");
    // At 2 GiB the limit is 102.4 MiB of growth: 80 MiB gives 80 / 2048 = 0.039 and passes.
    verdict.goal(name, growth_mib, file_mib, "MiB", "ratio <= 0.05", growth_mib / file_mib <= 0.05);
}

}  // namespace

// Measures the command in this process first and the real program second, both reporting to one
// verdict. The early returns in the first half end the whole run, whereas an exception there is
// recorded and the second half still runs.
int main() {
    bench::Verdict verdict;
    const char* env = std::getenv("LORVEK_UPLOAD_BENCH_BYTES");
    // A size from the environment wins over short mode, which in turn replaces the 2 GiB default
    // with 32 MiB.
    const std::uint64_t size = env ? std::strtoull(env, nullptr, 10) : bench::short_mode() ? 32ull << 20 : 2ull << 30;
    const std::string name = size == (2ull << 30) ? "back-end upload peak memory at 2 GiB"
                                                  : "back-end upload peak memory at " + std::to_string(size) + " bytes";
    try {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure.
        if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
        testing::TempDir dir;
        const fs::path root = fs::path(dir.path()) / "rec";
        fs::create_directories(root);
        if (!enough_room(root)) {
            verdict.failed(name, "less than 64 MiB free in " + root.string());
            return verdict.exit_status();
        }
        const fs::path file = root / "pov.mp4";
        const std::string sha = make_sparse_file(file, size);

        // The server shares this process, so whatever it holds while receiving and hashing is part
        // of the measured growth.
        testing::UploadSink server;
        std::uint64_t events = 0, last_sent = 0;
        ipc::App app{lorvek::test::records({.events = std::make_shared<ipc::Events>([&](std::string_view event, const core::json::Value& p) {
            // Other events are ignored, and last_sent keeps just the latest progress value for the
            // printed line.
            if (event != commands::media::kUploadProgressEvent) return;
            ++events;
            last_sent = p.at("sent").get<std::uint64_t>();
        })})};
        (void)app.state<commands::record::RecorderState>().output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
        // Warm the runtime and libcurl first, so their one-time set-up does not count as the upload's.
        (void)testing::call_command(app, "upload_file",
                                    {{"uploadId", "warm"}, {"filePath", "/"}, {"url", server.url("/")}, {"method", "POST"},
                                     {"body", "multipart"}});

        // Taken after the warm-up call and before the peak is reset, so the baseline already
        // includes what that call left resident.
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
        // Read straight after the call, before the results are fetched and formatted, so that work
        // cannot raise the peak.
        const std::uint64_t peak_kb = status_kb("VmHWM");
        if (reply.kind != ipc::Reply::Kind::json) {
            verdict.failed(name, "the upload failed: " + reply.text);
            return verdict.exit_status();
        }
        const auto got = server.received();
        const bool whole = got.size() == 1 && got[0].complete && got[0].part_sha256 == sha && got[0].part_bytes == size;
        const double file_mib = static_cast<double>(size) / (1 << 20);
        // The comparison guards the unsigned subtraction, which would wrap to a huge number if the
        // peak were below the idle size.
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
        // The limit scales with the file: the 32 MiB of short mode allows only 1.6 MiB of growth.
        verdict.goal(name, growth_mib, file_mib, "MiB", "ratio <= 0.05", growth_mib / file_mib <= 0.05);
    } catch (const std::exception& e) {
        verdict.failed(name, e.what());
    }
    const std::string program_name = size == (2ull << 30) ? "program upload peak memory at 2 GiB"
                                                          : "program upload peak memory at " + std::to_string(size) + " bytes";
    try {
        // This half has its own try block, so an exception here is recorded under its own name and
        // leaves the first half's result in place.
        in_program(verdict, size, program_name);
    } catch (const std::exception& e) {
        verdict.failed(program_name, e.what());
    }
    return verdict.exit_status();
}
