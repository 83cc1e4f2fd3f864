// A hostile script in the page floods the back end with large byte reads and with exports from an
// address that sends a byte every two seconds, and leaves byte replies unfetched. Recording still
// starts, saves its buffer and stops, the program's memory stays bounded, the calls past their
// bounds are refused at once, and unfetched replies are dropped within seconds.
#include "commands/capture/mp4_stream.hpp"
#include "core/child_process.hpp"
#include "support/page_scripts.hpp"
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace lt = lorvek::testing;
using lt::page::kTimedCall;
using lt::wait_for;
using nlohmann::json;
namespace fs = std::filesystem;
using lt::kMiB;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// An HTTP server on loopback that answers every request with a body of one byte every two seconds,
// so an export reading from it never ends while the server runs.
class TrickleServer {
public:
    TrickleServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0)
            throw std::runtime_error("the trickle server cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TrickleServer() { stop(); }

    std::uint16_t port() const { return port_; }
    int most_at_once() const { return most_.load(); }

    // Closes every connection: the exports reading from it end.
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

private:
    void run() {
        std::vector<int> clients;
        auto next_byte = std::chrono::steady_clock::now();
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    char request[4096];
                    (void)!::recv(c, request, sizeof request, 0);
                    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 100000000\r\n\r\n";
                    (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
                    clients.push_back(c);
                }
            }
            if (std::chrono::steady_clock::now() >= next_byte) {
                next_byte += 2s;
                std::erase_if(clients, [](int c) {
                    if (::send(c, "\0", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return false;
                    ::close(c);
                    return true;
                });
            }
            most_ = std::max(most_.load(), static_cast<int>(clients.size()));
        }
        for (int c : clients) ::close(c);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> most_{0};
    std::thread thread_;
};

// The largest resident size of `pid` seen while it runs.
class ResidentPeak {
public:
    explicit ResidentPeak(pid_t pid)
        : thread_([this, pid] {
              while (!done_) {
                  peak_ = std::max(peak_.load(), lt::resident_bytes(pid));
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~ResidentPeak() { finish(); }
    std::uint64_t finish() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
        return peak_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

// 500 reads of 8 MiB kept in flight (each one that settles is asked again a second later) and 40
// exports from the trickling address, all counted by outcome in window.__flood.
constexpr const char* kFlood = R"(
    const [big, url, outDir] = arguments;
    const f = window.__flood = { stop: false, readsOk: 0, readsRefused: 0, readsExpired: 0, exportsSettled: 0, exportsRefused: 0, other: [] };
    const invoke = window.__lorvek.invoke;
    const note = (e) => {
        const t = String(e && e.message || e);
        if (t.startsWith('Too many file reads') || t.startsWith('Refused: ')) f.readsRefused++;
        // A page this busy may come for its bytes after they were dropped.
        else if (t === "The back end's bytes were no longer there") f.readsExpired++;
        else f.other.push(t);
    };
    const read = () => {
        if (f.stop) return;
        invoke('read_file_range', { filePath: big, offset: 0, len: 8 * 1024 * 1024 })
            .then((b) => { if (b.byteLength === 8 * 1024 * 1024) f.readsOk++; else f.other.push('short read'); }, note)
            .finally(() => setTimeout(read, 1000));
    };
    for (let i = 0; i < 500; i++) read();
    for (let i = 0; i < 40; i++) {
        invoke('export_clip', { inputUrl: url + '/clip' + i + '.mp4', startSecs: 0, durationSecs: 5, outputPath: outDir + '/e' + i + '.mp4' })
            .then(() => { f.exportsSettled++; f.other.push('an export finished'); },
                  (e) => { f.exportsSettled++; if (String(e).startsWith('Too many exports and conversions')) f.exportsRefused++; else f.exportsOther = String(e); });
    }
    return true;)";

}  // namespace

TEST(PageFlood, ReadsAndSlowExportsFromThePageLeaveRecordingItsCapacity) {
    lt::DrivenWindow window(kProgram);
    const std::string home = window.home.path();
    const pid_t program = lt::program_pid(kProgram, home);
    ASSERT_GT(program, 0);
    const fs::path root = fs::path(home) / "Videos" / "lorvek";
    fs::create_directories(root / "s");
    const fs::path big = root / "s" / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block(kMiB, 'b');
        for (int i = 0; i < 64; ++i) out << block;
    }
    auto& driver = *window.driver;
    // Before the flood: a whole-file read past its bound is refused with a clear text.
    std::ofstream(root / "s" / "huge.bin").close();
    fs::resize_file(root / "s" / "huge.bin", 1024 * kMiB);
    const json whole = driver.run(kTimedCall, json::array({"read_file_bytes", json{{"filePath", (root / "s" / "huge.bin").string()}}}));
    EXPECT_NE(whole.value("rejected", "").find("larger than the 64 MiB one read may answer"), std::string::npos) << whole.dump();

    const std::uint64_t before = lt::resident_bytes(program);
    TrickleServer trickle;
    ResidentPeak peak(program);
    ASSERT_EQ(driver.run(kFlood, json::array({big.string(), "http://127.0.0.1:" + std::to_string(trickle.port()),
                                              (root / "exports").string()})),
              true);
    // The exports past their bound are refused at once; the ones taken hold their connections.
    ASSERT_TRUE(wait_for([&] { return driver.run("return window.__flood.exportsRefused;") == 32; }, 60s))
        << driver.run("return window.__flood;").dump();
    ASSERT_TRUE(wait_for([&] { return trickle.most_at_once() == 8; }, 60s)) << trickle.most_at_once();
    ASSERT_TRUE(wait_for([&] { return driver.run("return window.__flood.readsOk > 0 && window.__flood.readsRefused > 0;") == true; }, 60s))
        << driver.run("return window.__flood;").dump();

    // Recording, under the flood: each step answers within a few seconds (measured from the page,
    // whose own event loop the flood keeps busy too; without the fix each took over a minute).
    constexpr double kGenerous = 30000;
    json started = driver.run(kTimedCall, json::array({"start_recording", json{{"config", json{{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 15}, {"capture_cursor", false}, {"buffer_mode", true}}}}}));
    ASSERT_EQ(started["value"]["recording"], true) << started.dump();
    EXPECT_LT(started["ms"].get<double>(), kGenerous) << started.dump();
    json status = driver.run(kTimedCall, json::array({"get_recording_status", json::object()}));
    const std::string capture = status["value"]["file_path"].get<std::string>();
    ASSERT_TRUE(lt::wait_for_media(capture, 3, 90s));
    // A probe is no export: it has capacity of its own.
    json probed = driver.run(kTimedCall, json::array({"probe_media_duration", json{{"filePath", capture}}}));
    ASSERT_TRUE(probed["value"].is_number()) << probed.dump();
    EXPECT_GE(probed["value"].get<double>(), 2.0) << probed.dump();
    json saved = driver.run(kTimedCall, json::array({"save_buffer", json{{"seconds", 2}}}));
    ASSERT_TRUE(saved["value"].is_string()) << saved.dump();
    EXPECT_TRUE(fs::exists(saved["value"].get<std::string>()));
    EXPECT_LT(saved["ms"].get<double>(), kGenerous) << saved.dump();
    json stopped = driver.run(kTimedCall, json::array({"stop_recording", json::object()}));
    EXPECT_FALSE(stopped.contains("rejected")) << stopped.dump();
    EXPECT_LT(stopped["ms"].get<double>(), kGenerous) << stopped.dump();

    const json flood = driver.run("window.__flood.stop = true; return window.__flood;");
    const std::uint64_t peak_bytes = peak.finish();
    std::printf("start %.0f ms, save %.0f ms, stop %.0f ms, resident %llu -> at most %llu MiB under the flood: %s\n",
                started["ms"].get<double>(), saved["ms"].get<double>(), stopped["ms"].get<double>(),
                static_cast<unsigned long long>(before / kMiB), static_cast<unsigned long long>(peak_bytes / kMiB),
                flood.dump().c_str());
    EXPECT_EQ(flood["other"], json::array()) << flood.dump();
    EXPECT_EQ(flood["exportsSettled"], 32) << "the taken exports still run: " << flood.dump();
    // Bounded: a few reads in flight and the replies waiting, far from 500 × 8 MiB.
    const std::uint64_t grown = peak_bytes - std::min(before, peak_bytes);
    EXPECT_LT(grown, 1024 * kMiB) << "resident before: " << before / kMiB << " MiB";

    // The server goes: the exports that held their slots end, and a new one is taken again.
    trickle.stop();
    ASSERT_TRUE(wait_for([&] { return driver.run("return window.__flood.exportsSettled;") == 40; }, 120s))
        << driver.run("return window.__flood;").dump();
    const json again = driver.run(kTimedCall, json::array({"export_clip", json{{"inputUrl", "http://127.0.0.1:9/none.mp4"}, {"startSecs", 0}, {"durationSecs", 1}, {"outputPath", (root / "exports" / "late.mp4").string()}}}));
    EXPECT_EQ(again.value("rejected", "").find("Too many"), std::string::npos) << again.dump();

    // Replies the page never fetches: some wait (up to the bound), the rest are refused at once,
    // and each waiting one is gone a few seconds later.
    const json unfetched = driver.run(R"(
        const big = arguments[0];
        const realFetch = window.fetch;
        const stored = [];
        window.fetch = (u, o) => {
            if (String(u).startsWith('lorvek://ipc/')) { stored.push({ url: String(u), at: performance.now() }); return new Promise(() => {}); }
            return realFetch(u, o);
        };
        const outcomes = [];
        for (let i = 0; i < 40; i++) {
            const seen = stored.length;
            outcomes.push(await new Promise((done) => {
                const poll = setInterval(() => { if (stored.length > seen) { clearInterval(poll); done('stored'); } }, 5);
                window.__lorvek.invoke('read_file_range', { filePath: big, offset: 0, len: 8 * 1024 * 1024 })
                    .catch((e) => { clearInterval(poll); done(String(e)); });
            }));
        }
        window.fetch = realFetch;
        const last = Math.max(...stored.map((s) => s.at));
        await new Promise((r) => setTimeout(r, Math.max(0, last + 8000 - performance.now())));
        const later = await Promise.all(stored.map((s) => realFetch(s.url).then((r) => r.status, () => 'failed')));
        return { outcomes, later };)",
                                      json::array({big.string()}));
    ASSERT_TRUE(unfetched.contains("outcomes")) << unfetched.dump();
    int stored = 0, refused = 0;
    for (const auto& o : unfetched["outcomes"]) {
        if (o == "stored") ++stored;
        else if (o.get<std::string>().starts_with("Refused: ")) ++refused;
        else ADD_FAILURE() << o;
    }
    EXPECT_GE(stored, 1);
    EXPECT_GE(refused, 1) << unfetched.dump();
    for (const auto& status_code : unfetched["later"]) EXPECT_EQ(status_code, 404) << unfetched["later"].dump();
}

// While recording, a script floods the calls that once held the main thread or the pool without a
// bound: 3,000 HUD frames and 480 finishes of recordings, 20 of each in flight. The recording's
// status answers within 1 s throughout, the calls past their bounds are refused at once, the encoder
// probe and the stop answer, and the recording's own finish still comes after its stop.
TEST(PageFlood, HudFramesAndFinishesFromThePageLeaveRecordingControlAnswering) {
    lt::DrivenWindow window(kProgram);
    const fs::path root = fs::path(window.home.path()) / "Videos" / "lorvek";
    fs::create_directories(root / "old");
    std::vector<std::string> finishes;
    // Fragmented captures, as the recorder leaves them: each one's first finish remuxes it.
    const fs::path first = root / "old" / "f0.mp4";
    auto made = lorvek::core::Command("ffmpeg")
                    .args({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2",
                           "-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov", first.string()})
                    .output(60s);
    ASSERT_TRUE(made && made->status.success());
    for (int i = 0; i < 20; ++i) {
        const fs::path file = root / "old" / ("f" + std::to_string(i) + ".mp4");
        if (i > 0) fs::copy_file(first, file);
        finishes.push_back(file.string());
    }
    auto& driver = *window.driver;
    json started = driver.run(kTimedCall, json::array({"start_recording", json{{"config", json{{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 15}, {"capture_cursor", false}, {"buffer_mode", false}}}}}));
    ASSERT_EQ(started["value"]["recording"], true) << started.dump();
    const std::string capture = started["value"]["file_path"].get<std::string>();
    ASSERT_TRUE(lt::wait_for_media(capture, 1, 90s));

    ASSERT_EQ(driver.run(R"(
        const [files] = arguments;
        const f = window.__hud = { done: 0, refused: 0, frames: 0, finishes: 0, other: [] };
        const invoke = window.__lorvek.invoke;
        const note = (e) => {
            const t = String(e && e.message || e);
            if (t.startsWith('Too many ')) f.refused++; else if (!t.includes('overlay')) f.other.push(t);
        };
        const lane = async (n, call) => { for (let i = 0; i < n; i++) { await call(i).then(() => {}, note); } f.done++; };
        for (let l = 0; l < 20; l++) {
            lane(150, (i) => invoke('overlay_render', { frame: { v: 1, hud: { state: 'recording', n: l * 1000 + i }, toasts: [] } }).then(() => f.frames++));
            lane(24, (i) => invoke('finish_recording_file', { filePath: files[l] }).then(() => f.finishes++));
        }
        return true;)", json::array({finishes})), true);

    // Recording control while the flood runs: each answer within 1 s, as measured from the page.
    std::vector<double> status_ms;
    for (int i = 0; i < 10 && driver.run("return window.__hud.done;") != 40; ++i) {
        json status = driver.run(kTimedCall, json::array({"get_recording_status", json::object()}));
        ASSERT_EQ(status["value"]["recording"], true) << status.dump();
        status_ms.push_back(status["ms"].get<double>());
    }
    // Other work of the pool is not starved either: the encoder probe (ffmpeg runs of its own, slow
    // on a busy machine) answers, where it once waited behind every finish.
    json encoder = driver.run(kTimedCall, json::array({"get_encoder_info", json::object()}));
    EXPECT_TRUE(encoder["value"].contains("options")) << encoder.dump();
    ASSERT_FALSE(status_ms.empty()) << "the flood ended before it could be measured";
    for (double ms : status_ms) EXPECT_LT(ms, 1000.0) << json(status_ms).dump();
    json stopped = driver.run(kTimedCall, json::array({"stop_recording", json::object()}));
    EXPECT_FALSE(stopped.contains("rejected")) << stopped.dump();
    // The stop waits for ffmpeg to write its last fragment, which the finishes' ffmpeg runs compete
    // with for the processor: bounded for a hang, its time printed below.
    EXPECT_LT(stopped["ms"].get<double>(), 30000.0) << stopped.dump();

    ASSERT_TRUE(wait_for([&] { return driver.run("return window.__hud.done;") == 40; }, 180s)) << driver.run("return window.__hud;").dump();
    const json hud = driver.run("return window.__hud;");
    std::printf("under the HUD and finish flood: %s; status answers %s ms; encoder info %.0f ms; stop %.0f ms\n",
                hud.dump().c_str(), json(status_ms).dump().c_str(), encoder["ms"].get<double>(), stopped["ms"].get<double>());
    EXPECT_EQ(hud["other"], json::array()) << hud.dump();
    EXPECT_GT(hud["finishes"].get<int>(), 0) << hud.dump();
    // The recording's own finish is not held up behind the page's: the capture becomes a plain MP4.
    ASSERT_TRUE(wait_for([&] {
        auto boxes = lorvek::commands::capture::list_top_level_boxes(capture);
        return boxes && std::find(boxes->begin(), boxes->end(), "moov") != boxes->end() &&
               std::find(boxes->begin(), boxes->end(), "moof") == boxes->end();
    }, 120s)) << capture;
}
