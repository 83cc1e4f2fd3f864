// ACT ingest figures: line-to-event latency (p50, p99) for the log-folder tail and the websocket
// source, and the tail's throughput in lines per second. Each is printed beside a baseline taken
// in the same run and their ratio:
//   file latency      baseline: an ideal poller with the same 750 ms tick (p50 = tick / 2, p99 = tick)
//   websocket latency baseline: a plain websocket client reading the same messages
//   tail throughput   baseline: a plain line-by-line read of the same file
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "commands/game/act_watcher.hpp"
#include "commands/game/act_ws.hpp"
#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "support/sessions.hpp"
#include "verdict.hpp"

using namespace lorvek::commands::game;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile; v is a copy, so the caller's order survives the sort. The index is p *
// (n - 1), rounded: 20 samples at 0.99 give 18.81, so index 19, the largest, and 200 samples give
// index 197. v must not be empty, because size() - 1 would wrap around; callers check that first.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Alternating lines that each yield an event: combat starts a pull, a zone change ends it.
std::string event_line(int i) { return i % 2 == 0 ? "21|combat\n" : "01|t|3E|Raid|h\n"; }

// Records when each event is emitted. The thread that emits and the thread that measures share
// `at`, so both go through the mutex. Entry i belongs to line i only as long as each line yields
// exactly one event.
struct EventClock {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;
    // The emit callback keeps a pointer to this object, so the EventClock must outlive every
    // context built from the returned host.
    GameHost host() {
        GameHost h;
        h.emit = [this](std::string_view, const nlohmann::ordered_json&) {
            std::lock_guard lock(m);
            at.push_back(Clock::now());
            cv.notify_all();
        };
        h.diagnostic = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
        return h;
    }
    // n counts all events since the start, not new ones, so an event that came before the call
    // still satisfies it. Returns false when the bound runs out.
    bool wait(std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return at.size() >= n; });
    }
    // Returns a copy made under the lock, because a later push_back may move the vector's storage.
    // Call it only after wait() has confirmed more than i events.
    Clock::time_point get(std::size_t i) {
        std::lock_guard lock(m);
        return at[i];
    }
};

void file_latency(lorvek::bench::Verdict& verdict, int samples) {
    lorvek::testing::TempDir dir;
    fs::path log = fs::path(dir.path()) / "Network_bench.log";
    // Gives the tail an existing file to attach to before the first measured line.
    std::ofstream(log) << "01|t|3E|Raid|h\n";
    EventClock events;
    std::string folder = dir.path();
    GameContext ctx(events.host());
    ctx.host.settings = [folder] { return GameSettings{.act_log_dir = folder}; };
    PullTracker tracker;
    // Declared after ctx and tracker, so it is destroyed before them; the coroutine below holds
    // references to both.
    lorvek::testing::BackgroundLoop loop;
    // Slices back to back, as the supervisor runs them.
    asio::co_spawn(loop.io(), [&]() -> asio::awaitable<void> {
        for (;;) co_await run_act_file_slice(ctx, tracker);
    }, asio::detached);
    // Longer than one 750 ms tick, so that the tail has looked at the file before the first
    // measured line is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    // Baseline, measured on the same writes: a plain poller that looks at the file's size once per tick.
    std::atomic<bool> polling{true};
    // Guards poll_seen, which the poller thread fills and this thread reads.
    std::mutex poll_mutex;
    std::vector<Clock::time_point> poll_seen;
    std::thread poller([&] {
        std::error_code ec;
        auto size = fs::file_size(log, ec);
        while (polling) {
            auto now_size = fs::file_size(log, ec);
            // Two writes between two looks would count as one change. The loop below prevents that
            // by waiting for the poller before it writes again.
            if (!ec && now_size != size) {
                size = now_size;
                std::lock_guard lock(poll_mutex);
                poll_seen.push_back(Clock::now());
            }
            std::this_thread::sleep_for(ctx.timings.file_tick);
        }
    });
    // Waits up to 500 * 10 ms = 5 s for the poller's nth change. The lock is released before each
    // sleep, or the poller could not record anything.
    auto polled = [&](std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(poll_mutex);
                if (poll_seen.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    // A fixed seed gives the same delays in every run.
    std::mt19937 rng(7);
    // Spreads the writes over the whole tick. Without it each write would come right after a
    // detection and would nearly always wait a full tick.
    std::uniform_int_distribution<int> jitter(0, 750);
    std::vector<double> lat, base;
    bool complete = true;
    for (int i = 0; i < samples && complete; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
        // Taken before the file is opened, so the time of the append itself is part of the
        // latency.
        auto written = Clock::now();
        // The temporary stream closes at the end of the statement, which flushes the line to the
        // file.
        std::ofstream(log, std::ios::app) << event_line(i);
        // Both readers must have seen line i before line i + 1 is written; this keeps index i the
        // same line in events, poll_seen and the samples.
        complete = events.wait(static_cast<std::size_t>(i + 1), std::chrono::seconds(5)) && polled(static_cast<std::size_t>(i + 1));
        if (!complete) break;
        lat.push_back(ms(events.get(static_cast<std::size_t>(i)) - written));
        std::lock_guard lock(poll_mutex);
        base.push_back(ms(poll_seen[static_cast<std::size_t>(i)] - written));
    }
    // The poller uses locals of this function and must be joined before any return; destroying a
    // running std::thread would end the program. The join can take one more tick.
    polling = false;
    poller.join();
    if (!complete || lat.empty()) {
        verdict.failed("ACT file latency p99", "a written line never became an event (or the poller missed it)");
        return;
    }
    double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99);
    double b50 = percentile(base, 0.5), b99 = percentile(base, 0.99);
    std::printf("file latency (%zu lines): p50 %.1f ms, p99 %.1f ms | plain size poller: p50 %.1f ms, p99 %.1f ms\n",
                lat.size(), p50, p99, b50, b99);
    // The goal is the fixed 1000 ms limit; the poller's figure is only there for comparison. With
    // 20 samples the p99 is the slowest line, so a single late one decides.
    verdict.goal("ACT file latency p99", p99, b99, "ms", "< 1000 ms", p99 < 1000);
}

// Sends `count` log-line messages, one at a time, to whoever connects; records each send time.
class Sender {
public:
    // Port 0 lets the system pick a free port, which url() reads back. The thread starts in the
    // body, once all members are built, because run() uses them.
    explicit Sender(int count) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), count_(count) {
        thread_ = std::thread([this] { run(); });
    }
    // With no client, run() still sits in accept(); shutting the listening socket down makes that
    // call return, so the join can finish.
    ~Sender() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
    // Filled by the sender thread without a lock, so ws_latency reads it only after its client's
    // connection has ended.
    std::vector<Clock::time_point> sent;
    // Must be set before a client connects: run() first looks at it after the first message is
    // sent.
    std::function<bool(std::size_t)> wait_delivered;

private:
    void run() {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept(ec);
        beast::flat_buffer sub;
        // Holds the first line back until the client has sent its subscription; the content is not
        // checked.
        ws.read(sub, ec);
        ws.text(true);
        for (int i = 0; i < count_ && !ec; ++i) {
            std::string raw = event_line(i);
            // A log line inside a message carries no line end, unlike one in the file.
            raw.pop_back();
            std::string msg = nlohmann::json({{"type", "LogLine"}, {"rawLine", raw}}).dump();
            // Taken after the JSON is built and before the write, so only the transport and the
            // receiver are measured.
            sent.push_back(Clock::now());
            ws.write(asio::buffer(msg), ec);
            // Waiting for delivery keeps one message in flight, so none is timed while queued
            // behind another. A message that isn't delivered ends the run.
            if (wait_delivered && !wait_delivered(static_cast<std::size_t>(i + 1))) break;
        }
        ws.close(websocket::close_code::normal, ec);
        beast::flat_buffer sink;
        ws.read(sink, ec);
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int count_;
    std::thread thread_;
};

void ws_latency(lorvek::bench::Verdict& verdict, int samples) {
    // Ours: message to emitted event.
    std::vector<double> ours;
    {
        EventClock events;
        Sender sender(samples);
        sender.wait_delivered = [&](std::size_t n) { return events.wait(n, std::chrono::seconds(5)); };
        GameContext ctx(events.host());
        ctx.timings.ws_pause = std::chrono::milliseconds(0);
        PullTracker tracker;
        lorvek::testing::run_task(run_act_ws_session(ctx, sender.url(), tracker));
        // Message i is paired with event i, up to the shorter list, so messages without an event
        // are left out.
        for (std::size_t i = 0; i < sender.sent.size() && i < events.at.size(); ++i)
            ours.push_back(ms(events.at[i] - sender.sent[i]));
    }
    // Baseline: a plain client reading the same messages.
    std::vector<double> base;
    {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Clock::time_point> got;
        Sender sender(samples);
        // Runs on the sender's thread, while the read loop below fills `got` on this one.
        sender.wait_delivered = [&](std::size_t n) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
        };
        asio::io_context io;
        WsAddress addr;
        std::string err;
        parse_ws_address(sender.url(), addr, err);
        tcp::resolver r(io);
        websocket::stream<tcp::socket> ws(io);
        asio::connect(ws.next_layer(), r.resolve(addr.host, addr.port));
        ws.handshake(addr.host, addr.target);
        ws.text(true);
        // The sender stays silent until it receives a message, so without this both sides would
        // wait for each other.
        ws.write(asio::buffer(kActWsSubscribe));
        for (;;) {
            beast::flat_buffer b;
            boost::system::error_code ec;
            ws.read(b, ec);
            // A normal close also arrives as an error, so this is the usual way out of the loop.
            if (ec) break;
            std::lock_guard lock(m);
            got.push_back(Clock::now());
            cv.notify_all();
        }
        for (std::size_t i = 0; i < sender.sent.size() && i < got.size(); ++i) base.push_back(ms(got[i] - sender.sent[i]));
    }
    // percentile() needs at least one sample.
    if (ours.empty() || base.empty()) {
        verdict.failed("ACT websocket latency p99", "no samples");
        return;
    }
    double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    double b50 = percentile(base, 0.5), b99 = percentile(base, 0.99);
    std::printf("websocket latency (%zu messages): p50 %.3f ms, p99 %.3f ms | plain client: p50 %.3f ms, p99 %.3f ms\n",
                ours.size(), p50, p99, b50, b99);
    // With 200 samples the p99 is index 197, so the two slowest messages can't spoil the result.
    verdict.goal("ACT websocket latency p99", p99, b99, "ms", "< 50 ms", p99 < 50);
}

void tail_throughput(lorvek::bench::Verdict& verdict, int lines) {
    lorvek::testing::TempDir dir;
    fs::path log = fs::path(dir.path()) / "Network_big.log";
    std::ofstream(log) << "";
    EventClock events;
    GameContext ctx(events.host());
    PullTracker tracker;
    // Attach to the empty file first, so the lines below are tracked, not just scanned.
    (void)tail_act_log(ctx.log_watch, ctx, dir.path(), tracker);
    {
        // The inner scope closes the stream, so all lines are in the file before the clock starts.
        std::ofstream out(log, std::ios::app);
        for (int i = 0; i < lines; ++i) {
            // Four line types in equal shares, the last with a carriage return, so both kinds of
            // line end are read.
            switch (i % 4) {
            case 0: out << "21|2024-01-01T20:00:00.0000000+01:00|40001234|Warrior|1F|Attack|4000ABCD|Boss|710003|\n"; break;
            case 1: out << "24|2024-01-01T20:00:00.0000000+01:00|10001234|Player|DoT|0|1234|0|0|\n"; break;
            case 2: out << "26|2024-01-01T20:00:00.0000000+01:00|1F|Buff|15.00|10001234|Player|\n"; break;
            default: out << "22|2024-01-01T20:00:00.0000000+01:00|40001234|Warrior|1F|Attack|4000ABCD|Boss|\r\n"; break;
            }
        }
    }
    // Only the second call is timed; ctx.log_watch carries over the position from the first.
    auto t0 = Clock::now();
    auto r = tail_act_log(ctx.log_watch, ctx, dir.path(), tracker);
    double tail_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
        // No throughput from a tail that failed.
        verdict.failed("ACT tail throughput", "tail error: " + r.error());
        return;
    }

    t0 = Clock::now();
    std::ifstream in(log, std::ios::binary);
    std::string line;
    std::size_t counted = 0, bytes = 0;
    while (std::getline(in, line)) {
        ++counted;
        bytes += line.size();
    }
    double base_s = std::chrono::duration<double>(Clock::now() - t0).count();
    double ours = lines / tail_s, base = static_cast<double>(counted) / base_s;
    // A differing count means that the two rates would describe different work, so no figure is
    // given.
    if (counted != static_cast<std::size_t>(lines)) {
        verdict.failed("ACT tail throughput", "the plain read found " + std::to_string(counted) + " lines");
        return;
    }
    std::printf("tail throughput (%d lines, %zu bytes): %.0f lines/s | plain read loop: %.0f lines/s\n", lines, bytes, ours, base);
    // Judged by ratio, which depends less on the machine: at 4,000,000 lines/s for the plain read,
    // the tail needs 1,000,000.
    verdict.goal("ACT tail throughput", ours, base, "lines/s", "ratio >= 0.25", ours / base >= 0.25);
}

}  // namespace

// The measurements are independent: one that fails is noted in the verdict and the next still
// runs. The exit status covers all three.
int main() {
    lorvek::bench::Verdict verdict;
    tail_throughput(verdict, 500'000);
    ws_latency(verdict, 200);
    file_latency(verdict, 20);
    return verdict.exit_status();
}
