// Game detection over the real /proc with stand-in game processes: the process list, adapter
// selection, the configured-path check, the name hint and the watcher's events.
#include "commands/game/game_process.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "commands/game/adapters/supervisor.hpp"
#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands::game;
using namespace lorvek::commands::game::adapters;
using lorvek::platform::list_processes;
using lorvek::testing::GameRecorder;
using lorvek::testing::StandInProcess;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_of(pid_t pid) {
    for (const auto& p : list_processes())
        if (p.pid == static_cast<std::uint32_t>(pid)) return p.executable;
    return std::nullopt;
}

// The machine's real process list, cut to the processes this test started: other tests on the
// machine run stand-in games of their own.
std::vector<lorvek::platform::ProcessEntry> only(std::initializer_list<const StandInProcess*> ours) {
    std::vector<lorvek::platform::ProcessEntry> out;
    for (const auto& p : list_processes())
        for (const StandInProcess* s : ours)
            if (p.pid == static_cast<std::uint32_t>(s->pid())) out.push_back(p);
    return out;
}

std::string selection_text(const AdapterSelection& s) {
    if (s.one) return std::string(s.one->id);
    std::string out;
    for (const auto& id : s.several) out += (out.empty() ? "" : ",") + id;
    return out.empty() ? "none" : "several:" + out;
}

}  // namespace

TEST(ProcessList, ExecutablePathsIncludingWindowsPrograms) {
    TempDir dir;
    StandInProcess game(dir.path(), "ffxiv_dx11.exe");
    ASSERT_GT(game.pid(), 0);
    EXPECT_EQ(executable_of(game.pid()), game.path());
    // Under Wine the exe link names the loader and argv[0] the Windows program.
    StandInProcess wine(StandInProcess::Argv0{"C:\\Program Files\\SquareEnix\\game\\ffxiv_dx11.exe"}, {"WINEPREFIX=/nonexistent"});
    auto exe = executable_of(wine.pid());
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "ffxiv_dx11.exe");
    // With the prefix's drive links at hand, the Windows path becomes the file inside the prefix,
    // so the configured game file matches.
    TempDir prefix;
    fs::path game_file = fs::path(prefix.path()) / "drive_c/Program Files/Game/ffxiv_dx11.exe";
    fs::create_directories(game_file.parent_path());
    fs::copy_file("/bin/sleep", game_file);
    fs::create_directories(fs::path(prefix.path()) / "dosdevices");
    fs::create_symlink("../drive_c", fs::path(prefix.path()) / "dosdevices/c:");
    StandInProcess prefixed(StandInProcess::Argv0{"C:\\Program Files\\Game\\ffxiv_dx11.exe"}, {"WINEPREFIX=" + prefix.path()});
    EXPECT_EQ(executable_of(prefixed.pid()), fs::canonical(game_file));
    GameProcessStatus s = game_process_status(GameSettings{.game_process_path = game_file.string()});
    EXPECT_TRUE(s.running);
    // Our own process is listed with its real path.
    EXPECT_EQ(executable_of(::getpid()), fs::read_symlink("/proc/self/exe"));
}

TEST(AdapterSelection, ByPreferenceAndByRunningProcess) {
    TempDir dir;
    EXPECT_EQ(selection_text(select_adapters("ffxiv")), "ffxiv");
    EXPECT_EQ(selection_text(select_adapters("cs2")), "cs2");
    EXPECT_EQ(selection_text(select_adapters("FFXIV")), "none");
    EXPECT_EQ(selection_text(select_adapters("wow")), "none");
    StandInProcess upper(dir.path(), "FFXIV_DX11.EXE");
    EXPECT_EQ(selection_text(select_adapters("auto", only({&upper}))), "ffxiv");
    EXPECT_EQ(selection_text(select_adapters("", only({&upper}))), "ffxiv");
    StandInProcess cs2(dir.path(), "cs2.exe");
    EXPECT_EQ(selection_text(select_adapters("auto", only({&upper, &cs2}))), "several:ffxiv,cs2");
    StandInProcess longer(dir.path(), "notcs2.exe");
    // A name that holds the game's (a launcher wrapper, say) counts as the game.
    EXPECT_EQ(selection_text(select_adapters("auto", only({&longer}))), "cs2");
    // Processes without a known path are left out.
    std::vector<lorvek::platform::ProcessEntry> unknown = {{1, std::nullopt}};
    EXPECT_EQ(selection_text(select_adapters("auto", unknown)), "none");
}

TEST(GameProcessCheck, ConfiguredPathMatchesThroughCaseAndLinks) {
    TempDir dir;
    StandInProcess game(dir.path(), "ffxiv_dx11.exe");
    fs::create_symlink(game.path(), fs::path(dir.path()) / "link.exe");
    std::string upper = game.path().string();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const std::string& configured : {game.path().string(), upper, (fs::path(dir.path()) / "link.exe").string()}) {
        GameProcessStatus s = game_process_status(GameSettings{.game_process_path = configured});
        EXPECT_TRUE(s.running) << configured;
        EXPECT_EQ(s.pid, static_cast<std::uint32_t>(game.pid())) << configured;
        EXPECT_EQ(s.process_path, configured);
    }
    GameProcessStatus missing = game_process_status(GameSettings{.game_process_path = "/no/such/game.exe"});
    EXPECT_EQ(missing, (GameProcessStatus{false, std::nullopt, true, "/no/such/game.exe"}));
    lorvek::core::json::Value j;
    to_json(j, game_process_status(GameSettings{}));
    EXPECT_EQ(j.dump(), R"({"running":false,"pid":null,"configured":false,"process_path":null})");

    // The name hint: trimmed, any case, a part of the file name.
    auto processes = list_processes();
    EXPECT_TRUE(any_process_named_like("  FFXIV_DX11 ", processes));
    EXPECT_FALSE(any_process_named_like("   ", processes));
    EXPECT_FALSE(any_process_named_like("", processes));
}

TEST(GameProcessWatcher, ReportsEachChangeOfRunning) {
    TempDir dir;
    fs::path exe = fs::path(dir.path()) / "ffxiv_dx11.exe";
    GameRecorder recorder;
    std::mutex m;
    std::optional<std::string> configured;
    GameContext ctx(recorder.host([&] {
        std::lock_guard lock(m);
        return GameSettings{.game_process_path = configured};
    }));
    ctx.timings.process_poll = std::chrono::milliseconds(100);
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), watch_game_process(ctx), boost::asio::detached);

    // Nothing configured: one report, then silence while nothing changes.
    auto events = recorder.wait_events(1, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "game-process-changed");
    EXPECT_EQ(events[0].payload.dump(), R"({"running":false,"pid":null,"configured":false,"process_path":null})");
    {
        std::lock_guard lock(m);
        configured = exe.string();
    }
    // Two reads on, one check has seen the path and reported whatever it was going to.
    ASSERT_TRUE(recorder.wait_settings_reads(2, std::chrono::milliseconds(30000)));
    EXPECT_EQ(recorder.events().size(), 1u) << "configuring alone changes no running state";

    auto game = std::make_unique<StandInProcess>(dir.path(), "ffxiv_dx11.exe");
    events = recorder.wait_events(2, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["running"], true);
    EXPECT_EQ(events[1].payload["pid"], game->pid());
    EXPECT_EQ(events[1].payload["process_path"], exe.string());

    // A restart between two checks reports nothing; the exit does. On a loaded machine a check may
    // land between the two processes, and then the restart shows as an exit and a start of its own.
    game.reset();
    game = std::make_unique<StandInProcess>(dir.path(), "ffxiv_dx11.exe");
    const auto restarted_pid = game->pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    game.reset();
    events = recorder.wait_until(
        [](const auto& seen) { return seen.size() >= 3 && seen.back().payload["running"] == false; },
        std::chrono::milliseconds(10000));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back().payload["running"], false);
    EXPECT_EQ(events.back().payload["pid"], nullptr);
    for (std::size_t i = 2; i + 1 < events.size(); ++i) {
        if (events[i].payload["running"] == true) {
            EXPECT_EQ(events[i].payload["pid"], restarted_pid);
        }
    }
}

// The supervisor over stand-in games (kept in this program so no other test's stand-ins mix in).
TEST(AdapterSupervisor, TwoGamesRunningMeansNoRunAndPendingGames) {
    TempDir dir;
    StandInProcess ffxiv(dir.path(), "ffxiv_dx11.exe");
    StandInProcess cs2(dir.path(), "cs2.exe");
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    ctx.timings.supervisor_sleep = std::chrono::milliseconds(100);
    ctx.gsi_address = "127.0.0.1:1";  // a run would complain here
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);
    std::optional<std::string> pending;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !pending && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pending = ctx.runtime.snapshot().pending_games;
    }
    EXPECT_EQ(pending, "ffxiv,cs2");
    // Rounds go on after the first: judge what they did only once two more have run.
    ASSERT_TRUE(recorder.wait_settings_reads(2, std::chrono::milliseconds(30000)));
    auto rt = ctx.runtime.snapshot();
    EXPECT_FALSE(rt.active_game);
    EXPECT_FALSE(rt.active_source);
    EXPECT_TRUE(recorder.lines().empty());
}
