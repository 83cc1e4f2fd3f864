// The window's two figures, under a private Xvfb:
//   1. cold start to first paint of the real program: its first start in a fresh home, from asking
//      WebKitWebDriver for a session (which starts it) to the page's first paint by the page's own
//      paint timing (goal: at most 1 s). The reference, timed the same way, is a bare GTK window with
//      a WebKitGTK view and nothing of the program (bench/tools/bare_webview.cpp) loading the same
//      built page from disk at the same address, each start in a fresh home of its own; the median of
//      its starts is the baseline. It starts after the program's cold start, so it finds the shared
//      libraries the program has already read in. A warm start of the program (again in the home of
//      its first start) is printed for information and judged against nothing.
//   2. a 16 MiB raw-bytes result through the command bridge against fetching the same number of bytes
//      through the local-file scheme in the same page (goal: bridge throughput at least 0.5 of it).
// For (2) this program is itself the window WebKitWebDriver drives (support/window_mode.hpp), since
// the program's own table has no command that answers a chosen number of bytes.
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"
#include "support/window_mode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>
#include "verdict.hpp"

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;

namespace {

double wall_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Boot time and clock ticks: a process's start time in /proc is counted from boot in ticks.
double process_start_epoch_ms(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && in >> field; ++i)
        if (i == 22) start = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream boot("/proc/stat");
    std::string line;
    double btime = 0;
    while (std::getline(boot, line))
        if (line.rfind("btime ", 0) == 0) btime = std::strtod(line.c_str() + 6, nullptr);
    return (btime + static_cast<double>(start) / static_cast<double>(::sysconf(_SC_CLK_TCK))) * 1000.0;
}

// Milliseconds from asking the driver for a session (which starts the program) to the page's first
// paint, by the page's own paint timing (load end where the engine reports no paint entry). With a
// `trace` (the start's name), prints where the time went: the driver and the program's start until
// the page's navigation began, the app's assets, parsing, and the scripts up to the first paint.
double start_to_first_paint(const std::string& program, const std::vector<std::string>& args, const std::string& home,
                             const char* trace) {
    const double t0 = wall_ms();
    WebDriverSession driver(program, args);
    json r = driver.run(R"(
        if (document.readyState !== 'complete') await new Promise(r => addEventListener('load', r));
        await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        const paint = performance.getEntriesByType('paint');
        const nav = performance.getEntriesByType('navigation')[0];
        const at = paint.length ? paint[0].startTime : nav.loadEventEnd;
        const res = performance.getEntriesByType('resource');
        return { origin: performance.timeOrigin, paint: at, response: nav.responseEnd, interactive: nav.domInteractive,
                 loaded: nav.domContentLoadedEventEnd, resources: res.length,
                 assets_end: res.reduce((m, e) => Math.max(m, e.responseEnd), 0),
                 asset_bytes: res.reduce((m, e) => m + (e.decodedBodySize || 0), 0) };)");
    const double origin = r["origin"].get<double>();
    const double painted = origin + r["paint"].get<double>();
    if (trace) {
        const pid_t pid = lorvek::testing::program_pid(program, home);
        const double started = pid > 0 ? process_start_epoch_ms(pid) : 0;
        std::printf("%s trace (ms from asking the driver): process started %.0f; page navigation began %.0f; "
                    "index.html in %.0f; DOM interactive %.0f; DOMContentLoaded %.0f; last of %d further assets (%.0f KiB) in %.0f; "
                    "first paint %.0f\n",
                    trace, started > 0 ? started - t0 : -1.0, origin - t0, origin + r["response"].get<double>() - t0,
                    origin + r["interactive"].get<double>() - t0, origin + r["loaded"].get<double>() - t0,
                    r["resources"].get<int>(), r["asset_bytes"].get<double>() / 1024.0,
                    origin + r["assets_end"].get<double>() - t0, painted - t0);
        std::fflush(stdout);
    }
    return painted - t0;
}

// Waits (bounded: 15 s) until the started program, found by its home, has ended, so no start shares
// the machine with the one before it going down.
void wait_until_ended(const std::string& program, const std::string& home) {
    for (int i = 0; i < 300 && lorvek::testing::program_pid(program, home) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    lorvek::testing::run_as_window_when_asked(argc, argv);

    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    lorvek::bench::Verdict verdict;

    // 1. Start-up: the program's first start in this fresh home, then the bare window's starts, each in
    // a fresh home, then the program's warm starts in the home of its first.
    const std::string program = LORVEK_BIN_DIR "/lorvek_desktop";
    const int runs = lorvek::bench::short_mode() ? 1 : 3;
    const double cold = start_to_first_paint(program, {"--automation"}, home.path(), "program cold start");
    wait_until_ended(program, home.path());
    std::vector<double> bare_runs;
    for (int i = 0; i < runs; ++i) {
        TempDir bare_home;
        lorvek::testing::use_private_home(bare_home.path());
        bare_runs.push_back(start_to_first_paint(LORVEK_BARE_WEBVIEW, {"--automation", LORVEK_WEB_BUILD_DIR}, bare_home.path(),
                                                 "bare window cold start"));
        wait_until_ended(LORVEK_BARE_WEBVIEW, bare_home.path());
        std::printf("bare window cold start %d: %.0f ms\n", i + 1, bare_runs.back());
    }
    lorvek::testing::use_private_home(home.path());
    std::vector<double> warm_runs;
    for (int i = 0; i < runs; ++i) {
        warm_runs.push_back(start_to_first_paint(program, {"--automation"}, home.path(), "program warm start"));
        wait_until_ended(program, home.path());
    }
    const double bare = median(bare_runs);
    std::printf("program warm start to first paint (information, judged against nothing): median %.0f ms of %d\n",
                median(warm_runs), runs);
    std::fflush(stdout);
    if (!(cold > 0) || !(bare > 0)) verdict.failed("cold start to first paint", "a start never painted");
    else verdict.goal("cold start to first paint", cold, bare, "ms", "<= 1000 ms", cold <= 1000);

    // 2. 16 MiB through the bridge and through the local-file scheme.
    constexpr std::uint32_t kBytes = 16u * 1024 * 1024;
    // The local-file scheme serves files of the recordings root only: the default folder of this home.
    const std::string folder = home.path() + "/Videos/lorvek/bench";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/bench.mp4";
    {
        std::string data(kBytes, '\0');
        for (std::uint32_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>(i % 251);
        std::ofstream(file, std::ios::binary) << data;
    }
    WebDriverSession driver(std::filesystem::canonical("/proc/self/exe").string(), {"--automation"});
    json r = driver.run(R"(
        const [path, len, rounds] = arguments;
        const time = async (f) => { const t = performance.now(); const b = await f(); if (b.byteLength !== len) throw 'short: ' + b.byteLength; return performance.now() - t; };
        const bridge = [], fetched = [];
        for (let i = 0; i < rounds; i++) {
            bridge.push(await time(() => window.__lorvek.invoke('test_bytes', { len })));
            fetched.push(await time(() => fetch('lorvek-file://localhost/' + encodeURIComponent(path)).then(r => r.arrayBuffer())));
        }
        const med = (v) => v.sort((a, b) => a - b)[v.length >> 1];
        return { bridge: med(bridge), fetched: med(fetched) };)",
                        json::array({file, kBytes, lorvek::bench::short_mode() ? 2 : 7}));
    if (r.contains("thrown") || !r.contains("bridge")) {
        verdict.failed("16 MiB through the bridge", r.dump());
        return verdict.exit_status();
    }
    const double bridge = r["bridge"].get<double>(), fetched = r["fetched"].get<double>();
    // Throughput ratio: the bridge's time against the local-file scheme's for the same bytes.
    const double ratio = fetched / bridge;
    verdict.goal("16 MiB through the bridge (time)", bridge, fetched, "ms", "throughput ratio >= 0.5 (time ratio <= 2)", ratio >= 0.5);
    return verdict.exit_status();
}
