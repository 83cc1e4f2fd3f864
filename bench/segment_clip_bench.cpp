// Segment end to clip on disk, in the real program under a private Xvfb and PulseAudio, buffering the
// screen: a Counter-Strike 2 round ends through the real game-state listener, and the page's
// auto-clip controller turns the segment-ended event into a save_buffer call, until the clip's
// sidecar (written last) is on disk; a watcher thread polling the saved/ folder sees it. The
// reference, in pairs with it in the same run, is ffmpeg alone cutting the same length from the end
// of the same growing buffer file into a clip, with the same stream copy and the same arguments the
// program's clip is cut with, started from this process and timed from its start to its exit (the
// clip whole on disk). The two alternate which goes first, so neither always cuts the slightly longer
// buffer. Goal: ratio <= 1.1 (the program may add a tenth to what the cut itself takes).
#include "commands/tools/media_tools.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"
#include "verdict.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lt = lorvek::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr std::uint16_t kGsiPort = 37019;  // the program's fixed game-state address
const int kRuns = lorvek::bench::short_mode() ? 1 : 9;  // measured pairs, after one warm-up pair
constexpr double kGoal = 1.1;
// What the auto-clip controller asks for after a 2 s round: the shortest segment (15 s) and the
// margin (15 s).
constexpr int kClipSeconds = 30;

using lorvek::testing::page::invoke;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForTextWithin;
using lorvek::testing::page::set_recording_defaults;
using lorvek::testing::page::wait_page;

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One game-state post over a fresh loopback connection; true on a 200.
bool post_gsi(const json& body) {
    const std::string text = body.dump();
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGsiPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[256];
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 200");
}

double media_seconds(const std::string& file) {
    try {
        const std::string out = lt::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 'file:" + file + "' 2>/dev/null");
        return out.empty() ? 0 : std::stod(out);
    } catch (const std::exception&) {
        return 0;
    }
}

// ffmpeg alone: the last `seconds` of `capture` cut into `clip` by stream copy, with the arguments the
// program cuts a clip with. The milliseconds from its start to its exit with the clip on disk, or why not.
std::expected<double, std::string> ffmpeg_cut(const std::string& capture, int seconds, const std::string& clip,
                                              const std::string& log) {
    std::vector<std::string> args = {"ffmpeg"};
    for (auto& a : lorvek::commands::tools::cut_last_seconds_args(capture, static_cast<std::uint32_t>(seconds), clip))
        args.push_back(std::move(a));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const double started = wall_ms();
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, "ffmpeg", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (err != 0) return std::unexpected("ffmpeg could not be started: " + std::string(std::strerror(err)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double ended = wall_ms();
    std::error_code ec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(clip, ec) == 0 || ec)
        return std::unexpected("ffmpeg alone made no clip: " + lt::read_file_or_empty(log));
    return ended - started;
}

// Notes the wall time at which each clip folder under saved/ first holds a readable sidecar.
class ClipWatcher {
public:
    explicit ClipWatcher(fs::path saved) : saved_(std::move(saved)), thread_([this] { loop(); }) {}
    ~ClipWatcher() {
        done_ = true;
        thread_.join();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    // Waits (bounded: 60 s) for the clip after the first `before`; its folder and when it was seen.
    std::optional<std::pair<fs::path, double>> wait_after(std::size_t before) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return order_.size() > before; })) return std::nullopt;
        const fs::path& p = order_[before];
        return std::pair{p, seen_.at(p)};
    }

private:
    void loop() {
        while (!done_) {
            std::error_code ec;
            for (fs::directory_iterator it(saved_, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path folder = it->path();
                {
                    std::lock_guard lock(mutex_);
                    if (seen_.contains(folder)) continue;
                }
                const std::string text = lt::read_file_or_empty((folder / "recording.lorvek.json").string());
                if (text.empty() || !json::accept(text)) continue;
                const double at = wall_ms();
                std::lock_guard lock(mutex_);
                seen_[folder] = at;
                order_.push_back(folder);
                changed_.notify_all();
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    fs::path saved_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<fs::path, double> seen_;
    std::vector<fs::path> order_;
    std::thread thread_;
};

// The one-minute load average: the cut runs ffmpeg and ffprobe, so a busy machine shows in both figures.
double load_average() {
    double one = -1;
    return ::getloadavg(&one, 1) == 1 ? one : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

}  // namespace

int measure(lorvek::bench::Verdict& verdict, const std::string& goal_name) {
    for (int i = 0; i < 120 && !port_free(kGsiPort); ++i) std::this_thread::sleep_for(500ms);
    if (!port_free(kGsiPort)) {
        verdict.failed(goal_name, "port 37019 stayed taken for 60 s (another run's game-state listener?)");
        return verdict.exit_status();
    }
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    if (driver.run(kClick, json::array({"Continue locally", ""})) != true ||
        !wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"}))) {
        verdict.failed(goal_name, "local mode did not open");
        return verdict.exit_status();
    }
    set_recording_defaults(driver, json{{"bufferMode", true}, {"encoder", "cpu"}, {"framerate", 15}, {"captureCursor", false}});
    driver.run("location.reload(); return null;");
    wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"}));
    invoke(driver, "set_act_source", {{"source", "auto"}});
    invoke(driver, "set_active_game", {{"game", "cs2"}});
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
        const json s = invoke(driver, "get_act_status");
        listening = s["active_game"] == "cs2" && s["active_source"] == "gsi";
        if (!listening) std::this_thread::sleep_for(200ms);
    }
    if (!listening) {
        verdict.failed(goal_name, "the game-state listener did not start");
        return verdict.exit_status();
    }

    // Buffer the screen from the picker, as a user would, until it holds more than one clip's length.
    if (driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})) != true ||
        !wait_page(driver, kWaitForTextWithin, json::array({"#lv-picker-title", "What are we recording?"})) ||
        driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})) != true ||
        !wait_page(driver, kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Buffering"}))) {
        verdict.failed(goal_name, "buffering did not start");
        return verdict.exit_status();
    }
    const json status = invoke(driver, "get_recording_status");
    const std::string capture = status.value("file_path", "");
    const fs::path saved = fs::path(capture).parent_path().parent_path() / "saved";
    fs::create_directories(saved);
    bool filled = false;
    for (int i = 0; i < 240 && !filled; ++i) {
        filled = media_seconds(capture) >= 34;
        if (!filled) std::this_thread::sleep_for(500ms);
    }
    if (!filled) {
        verdict.failed(goal_name, "the buffer did not reach 34 s");
        return verdict.exit_status();
    }

    ClipWatcher watcher(saved);
    // When the page hears each end, to split the controller's figure in two.
    driver.run(R"(
        window.__lorvek.listen('session-segment-ended', () => (window.__benchHeard = performance.timeOrigin + performance.now()));
        return null;)");
    // The controller's path: a round goes live, runs for a while (its start decided meanwhile), ends.
    // Gives the milliseconds from the end to the clip on disk and the clip's sidecar, or a failure.
    int round = 3;
    auto through_controller = [&]() -> std::expected<std::pair<double, json>, std::string> {
        ++round;
        if (!post_gsi({{"map", {{"name", "de_dust2"}, {"round", round}}}, {"player", {{"team", "CT"}}}, {"round", {{"phase", "live"}}}}))
            return std::unexpected("a game-state post was refused");
        std::this_thread::sleep_for(2s);  // the round's own length, the input of this run
        const std::size_t before = watcher.count();
        const double ended_at = wall_ms();
        post_gsi({{"map", {{"name", "de_dust2"}, {"round", round}}}, {"round", {{"phase", "over"}, {"win_team", "CT"}}}});
        const auto clip = watcher.wait_after(before);
        if (!clip) return std::unexpected("the round's end gave no clip within 60 s");
        const json heard = driver.run("return window.__benchHeard ?? null;");
        if (heard.is_number()) std::printf("  the page heard the end %.1f ms after it\n", heard.get<double>() - ended_at);
        return std::pair{clip->second - ended_at, json::parse(lt::read_file_or_empty((clip->first / "recording.lorvek.json").string()))};
    };
    // ffmpeg alone on the same buffer, one clip file per run beside the recordings' folders.
    const fs::path reference_dir = fs::path(home.path()) / "ffmpeg-alone";
    fs::create_directories(reference_dir);
    int reference_runs = 0;
    std::vector<double> reference_lengths;
    auto alone = [&]() -> std::expected<double, std::string> {
        const std::string clip = (reference_dir / ("clip" + std::to_string(reference_runs++) + ".mp4")).string();
        auto took = ffmpeg_cut(capture, kClipSeconds, clip, (reference_dir / "ffmpeg.log").string());
        if (took) reference_lengths.push_back(media_seconds(clip));
        return took;
    };

    std::vector<double> controller, direct, clip_lengths;
    const double load_before = load_average();
    for (int run = 0; run <= kRuns; ++run) {
        // Alternate which goes first, so neither always cuts the slightly longer buffer.
        std::expected<double, std::string> bare = 0.0;
        if (run % 2 == 1) bare = alone();
        auto ours = through_controller();
        if (ours && run % 2 == 0) bare = alone();
        if (!ours || !bare) {
            verdict.failed(goal_name, ours ? bare.error() : ours.error());
            return verdict.exit_status();
        }
        if (run == 0) {  // warm-up
            reference_lengths.clear();
            continue;
        }
        controller.push_back(ours->first);
        direct.push_back(*bare);
        clip_lengths.push_back(ours->second.value("duration_secs", 0.0));
        std::printf("run %d: controller %.1f ms, ffmpeg alone %.1f ms\n", run, controller.back(), direct.back());
        std::fflush(stdout);
    }
    invoke(driver, "stop_recording");
    // Each pair ran back to back, so its own ratio shrugs off the machine's load drifting between pairs.
    std::vector<double> pair_ratios;
    for (std::size_t i = 0; i < controller.size(); ++i) pair_ratios.push_back(direct[i] > 0 ? controller[i] / direct[i] : 0);
    std::printf("median of the pairs' own ratios: %.2f\n", median(pair_ratios));
    std::printf("clip lengths: the program's %.2f s, ffmpeg alone's %.2f s (medians; %d s asked)\n", median(clip_lengths),
                median(reference_lengths), kClipSeconds);
    std::printf("load average: %.1f before the runs, %.1f after, on %u cores\n", load_before, load_average(), std::thread::hardware_concurrency());
    const double ours = median(controller), bare = median(direct);
    verdict.goal(goal_name + " (median of " + std::to_string(kRuns) + ")", ours, bare, "ms", "ratio <= 1.1", ours <= bare * kGoal);
    return verdict.exit_status();
}

// A run that throws (the driver lost the page, say) still ends with its line.
int main() {
    const std::string goal_name = "segment end to clip on disk";
    lorvek::bench::Verdict verdict;
    try {
        return measure(verdict, goal_name);
    } catch (const std::exception& e) {
        verdict.failed(goal_name, e.what());
    }
    return verdict.exit_status();
}
