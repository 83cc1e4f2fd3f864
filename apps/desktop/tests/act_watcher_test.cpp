// The ACT log tail on real files: the folder search under a temporary HOME holding the Wine,
// XIVLauncher and Proton layouts, ticks over appended, split, rotated and truncated logs, and a
// live slice fed by a writer thread.
#include "commands/game/act_watcher.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/unprivileged.hpp"

using namespace lorvek::commands::game;
using lorvek::testing::GameRecorder;
using lorvek::testing::ScopedEnv;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void append(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
}

void set_mtime(const fs::path& file, int seconds_ago) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

std::vector<std::string> names(const std::vector<lorvek::testing::RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name == "session-segment-started" ? "start" : "end");
    return out;
}

}  // namespace

TEST(ActFolderSearch, CandidatesInOrderAndFirstWithALogWins) {
    TempDir home, prefix;
    ScopedEnv h("HOME", home.path());
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv w("WINEPREFIX", prefix.path());
    const fs::path tail = "drive_c/users/steamuser/AppData/Roaming/Advanced Combat Tracker/FFXIVLogs";
    const std::vector<fs::path> expected = {
        fs::path(home.path()) / ".config/Advanced Combat Tracker/FFXIVLogs",
        fs::path(home.path()) / ".xlcore/wineprefix" / tail,
        fs::path(home.path()) / ".steam/steam/steamapps/compatdata/39210/pfx" / tail,
        fs::path(home.path()) / ".local/share/Steam/steamapps/compatdata/39210/pfx" / tail,
        fs::path(prefix.path()) / tail,
    };
    ASSERT_EQ(act_log_candidates(act_search_roots_from_environment()), expected);
    {
        // Set but empty is still set: the tail alone; unset leaves the candidate out.
        ScopedEnv empty("WINEPREFIX", "");
        EXPECT_EQ(act_log_candidates(act_search_roots_from_environment()).back(), tail);
        ScopedEnv unset("WINEPREFIX", std::nullopt);
        EXPECT_EQ(act_log_candidates(act_search_roots_from_environment()).size(), expected.size() - 1);
    }

    GameSettings none;
    EXPECT_FALSE(resolve_act_log_dir(none));
    // Fill the candidates from last to first; each time the earliest one with a log is chosen. A
    // folder that exists but holds no network log is passed over.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        fs::create_directories(*it);
        EXPECT_NE(resolve_act_log_dir(none), *it);
        append(*it / "Network_30001_20240101.log", "01|x|3E|Zone\n");
        EXPECT_EQ(resolve_act_log_dir(none), *it);
    }
    // A setting holding more than blanks is used as stored, unchecked; a blank one searches.
    GameSettings set{.act_log_dir = " /nowhere "};
    EXPECT_EQ(resolve_act_log_dir(set), fs::path(" /nowhere "));
    GameSettings blank{.act_log_dir = "  \t"};
    EXPECT_EQ(resolve_act_log_dir(blank), expected.front());
}

TEST(ActFolderSearch, NewestNetworkLogOnly) {
    TempDir dir;
    fs::path d = dir.path();
    EXPECT_TRUE(std::holds_alternative<NoLog>(newest_act_log(d / "missing")));
    EXPECT_TRUE(std::holds_alternative<NoLog>(newest_act_log(d)));
    append(d / "Network_old.log", "a\n");
    append(d / "Network_new.log", "a\n");
    append(d / "network_newest.log", "a\n");   // wrong case
    append(d / "Network_newest.txt", "a\n");
    fs::create_directory(d / "Network_dir.log");
    set_mtime(d / "Network_old.log", 100);
    set_mtime(d / "Network_new.log", 50);
    auto newest = newest_act_log(d);
    ASSERT_TRUE(std::holds_alternative<fs::path>(newest));
    EXPECT_EQ(std::get<fs::path>(newest), d / "Network_new.log");
    // A file where a folder should be cannot be listed.
    append(d / "plain", "x");
    auto err = newest_act_log(d / "plain");
    ASSERT_TRUE(std::holds_alternative<std::string>(err));
    EXPECT_TRUE(std::get<std::string>(err).starts_with("read_dir " + (d / "plain").string() + ": "));
}

class ActTail : public ::testing::Test {
protected:
    TempDir dir;
    fs::path folder = dir.path();
    fs::path log = folder / "Network_1_2024.log";
    GameRecorder recorder;
    std::int64_t now = 1'700'000'000'000;
    GameContext ctx{[this] {
        auto h = recorder.host();
        h.utc_now_ms = [this] { return now; };
        return h;
    }()};
    PullTracker tracker;

    std::vector<std::string> tick() {
        std::size_t before = recorder.events().size();
        auto r = tail_act_log(ctx.log_watch, ctx, folder, tracker);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        auto all = names(recorder.events());
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
};

TEST_F(ActTail, FirstAttachLearnsTheZoneThenFollowsNewLines) {
    append(log, "01|t|3E5|Old Raid|h\n21|old combat\n22|old\n01|t|4B2|The Arena|h\n21|stale\n");
    EXPECT_TRUE(tick().empty());  // backlog: zone learned, no stale pull
    EXPECT_EQ(tracker.zone_name, "The Arena");
    EXPECT_FALSE(tracker.in_pull);
    EXPECT_FALSE(ctx.runtime.snapshot().last_received) << "old lines are not data arriving now";
    append(log, "21|fresh\r\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});
    EXPECT_TRUE(ctx.runtime.snapshot().last_received);
    auto payload = recorder.events().back().payload;
    EXPECT_EQ(payload["zone_id"], "4B2");
    EXPECT_EQ(payload["zone_name"], "The Arena");
    EXPECT_EQ(payload["at_epoch"], now / 1000);

    // A line written in two parts is handed over once, at the tick after its "\n".
    append(log, "01|t|9");
    EXPECT_TRUE(tick().empty());
    append(log, "C|Limsa|h\r\r\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"end"});
    EXPECT_EQ(recorder.events().back().payload["zone_id"], "9C");
    EXPECT_EQ(recorder.events().back().payload["zone_name"], "Limsa");
    // Town: combat does not start a pull.
    append(log, "21|x\n");
    EXPECT_TRUE(tick().empty());

    // A bad byte in a line is decoded lossily and the tail goes on past it.
    append(log, "01|t|3E5|Bad \xff byte|h\n21|x\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});
    EXPECT_EQ(recorder.events().back().payload["zone_name"], "Bad \xEF\xBF\xBD byte");
    EXPECT_EQ(ctx.log_watch.offset, fs::file_size(log));

    // Idle rule runs after the lines, with the tick's time.
    now += 25'000;
    EXPECT_EQ(tick(), std::vector<std::string>{"end"});
}

TEST_F(ActTail, RotationReadsTheOldFileToItsEndFirst) {
    append(log, "01|t|3E|Raid|h\n");
    tick();
    append(log, "21|combat\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});
    // ACT writes the zone change to the old file, then starts a new one.
    append(log, "01|t|80|Town|h\n");
    set_mtime(log, 10);
    fs::path next = folder / "Network_2_2024.log";
    append(next, "01|t|3F|Next Raid|h\n21|combat\n");
    EXPECT_EQ(tick(), (std::vector<std::string>{"end", "start"}));
    EXPECT_EQ(recorder.events()[1].payload["zone_name"], "Town");
    EXPECT_EQ(recorder.events()[2].payload["zone_name"], "Next Raid");
    EXPECT_EQ(ctx.log_watch.path, next);

    // Cut short in place: read again from the start as new lines.
    now += 30'000;
    EXPECT_EQ(tick(), std::vector<std::string>{"end"});
    fs::resize_file(next, 0);
    append(next, "21|x\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});

    // Coming back to a log read before replays nothing.
    now += 30'000;
    EXPECT_EQ(tick(), std::vector<std::string>{"end"});
    set_mtime(next, 20);
    append(log, "21|x\n01|t|3E|Raid|h\n");
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(ctx.log_watch.path, log);
    EXPECT_EQ(tracker.zone_name, "Raid");
}

TEST_F(ActTail, TickErrors) {
    auto missing = tail_act_log(ctx.log_watch, ctx, folder / "nope", tracker);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "ACT log dir does not exist: " + (folder / "nope").string());
    // An empty folder is a quiet success that changes nothing.
    EXPECT_TRUE(tail_act_log(ctx.log_watch, ctx, folder, tracker));
    EXPECT_FALSE(ctx.log_watch.path);
    append(log, "21|x\n");
    fs::permissions(log, fs::perms::none);
    // Without root's rights (which ignore file modes), so the case runs under CI's root too.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::string failed = lorvek::testing::run_unprivileged([&]() -> std::string {
        if (::access(log.c_str(), R_OK) == 0) return "the unreadable log is readable";
        auto denied = tail_act_log(ctx.log_watch, ctx, folder, tracker);
        if (denied) return "an unreadable log was tailed";
        if (!denied.error().starts_with("open " + log.string() + ": ")) return denied.error();
        return "";
    });
    EXPECT_EQ(failed, "");
}

TEST_F(ActTail, AnOverlongLineIsSkippedWithOneNoticeAndTheTailGoesOn) {
    append(log, "01|t|3E|Raid|h\n");
    tick();
    // A line with no end yet, past the bound: nothing of it is held, the offset moves past it.
    append(log, "21|" + std::string(kMaxActLogLine + 100, 'x'));
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(ctx.log_watch.offset, fs::file_size(log));
    EXPECT_TRUE(ctx.log_watch.skipping_line);
    // More of it, then its end and a real line: the real line counts, the long one had one notice.
    append(log, std::string(3 * kMaxActLogLine, 'y'));
    EXPECT_TRUE(tick().empty());
    append(log, "zz\n21|combat\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});
    // An overlong line that arrives whole, end and all, is skipped too; the zone change after it counts.
    append(log, "01|t|80|" + std::string(2 * kMaxActLogLine, 'z') + "|h\n01|t|80|Town|h\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"end"});
    EXPECT_EQ(tracker.zone_name, "Town");
    EXPECT_EQ(ctx.log_watch.offset, fs::file_size(log));
    const auto notices = recorder.lines();
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& n : notices) EXPECT_EQ(n, "[act-watcher] " + log.string() + ": skipped a line longer than 1024 KiB");
}

TEST_F(ActTail, ALogSwappedForAFifoNeitherBlocksNorStopsTheTail) {
    append(log, "01|t|3E|Raid|h\n");
    tick();
    // The followed log becomes a FIFO nobody writes to, then ACT starts a new file: the tick reads
    // the old path first (to its end), which must not wait on the FIFO.
    fs::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    fs::path next = folder / "Network_2_2024.log";
    append(next, "21|combat\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});
    EXPECT_EQ(ctx.log_watch.path, next);
}

// A 1 TiB sparse log (a hole nobody wrote): a log first met is read from near its end, every tick
// reads a bounded stretch, and the lines written after the hole still become pulls.
TEST_F(ActTail, AHugeSparseLogIsReadInBoundedTicksFromNearItsEnd) {
    append(log, "01|t|3E|Raid|h\n");  // a tebibyte before the end: never read
    fs::resize_file(log, 1ull << 40);
    append(log, "\n01|t|4B|Arena|h\n");
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(tracker.zone_name, "Arena");
    EXPECT_EQ(ctx.log_watch.offset, fs::file_size(log));
    append(log, "21|combat\n");
    EXPECT_EQ(tick(), std::vector<std::string>{"start"});

    // A hole grown in the log being followed: a stretch per tick, then the line after it.
    fs::resize_file(log, fs::file_size(log) + 2 * kActReadPerTick);
    append(log, "\n01|t|80|Town|h\n");
    std::vector<std::string> seen;
    for (int i = 0; i < 4 && ctx.log_watch.offset < fs::file_size(log); ++i) {
        const auto before = ctx.log_watch.offset;
        auto got = tick();
        seen.insert(seen.end(), got.begin(), got.end());
        EXPECT_LE(ctx.log_watch.offset - before, kActReadPerTick + 8192);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"end"});
    EXPECT_EQ(tracker.zone_name, "Town");
}

// A whole slice on the real clock: a writer appends lines and the events follow within about a
// second; a folder that does not exist is reported once per slice.
TEST(ActFileSlice, WriterLinesBecomeEventsQuickly) {
    TempDir dir;
    fs::path log = fs::path(dir.path()) / "Network_5.log";
    append(log, "01|t|3E|Raid|h\n");
    GameRecorder recorder;
    std::string log_dir = dir.path();
    std::mutex settings_mutex;
    // Each tick reads the settings once, before it looks at the log: the reads count the ticks.
    std::atomic<int> ticks{0};
    GameContext ctx(recorder.host([&] {
        ++ticks;
        std::lock_guard lock(settings_mutex);
        return GameSettings{.act_log_dir = log_dir};
    }));
    PullTracker tracker;
    lorvek::testing::BackgroundLoop loop;
    auto done = boost::asio::co_spawn(loop.io(), run_act_file_slice(ctx, tracker), boost::asio::use_future);

    // The second tick has begun, so the first one attached to the log.
    const auto attach_bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ticks.load() < 2 && std::chrono::steady_clock::now() < attach_bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(ticks.load(), 2);
    const int ticks_at_write = ticks.load();
    append(log, "21|combat\n");
    auto events = recorder.wait_events(1, std::chrono::milliseconds(30000));
    const int ticks_at_event = ticks.load();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "session-segment-started");
    // Taken by the tick after the write (a later one may have begun before we looked).
    EXPECT_LE(ticks_at_event - ticks_at_write, 2) << "the line waited for more than one tick";
    {
        std::lock_guard lock(settings_mutex);
        log_dir = (fs::path(dir.path()) / "gone").string();
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(done.get());
    auto lines = recorder.lines();
    ASSERT_EQ(lines.size(), 1u) << "the same error is written once";
    EXPECT_EQ(lines[0], "[act-watcher] ACT log dir does not exist: " + log_dir);
}
