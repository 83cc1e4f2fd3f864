// The supervisor's rounds with explicit game choices: the websocket session restarting after a
// close, "auto" alternating to the log folder while no OverlayPlugin listens, the game-state
// listener under the supervisor (posts made while another adapter runs are dropped), and sources the
// game does not offer.
#include "commands/game/adapters/supervisor.hpp"

#include <cstring>
#include <fstream>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "commands/game/act_ws.hpp"
#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands::game;
using namespace lorvek::commands::game::adapters;
using lorvek::testing::FakeOverlayPlugin;
using lorvek::testing::GameRecorder;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string dead_ws_url(const lorvek::testing::RefusedPort& refused) {
    return "ws://127.0.0.1:" + std::to_string(refused.port()) + "/ws";
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string gsi_post(std::string_view body) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Posts until the listener answers 200 (bounded): between slices it may not be listening.
bool post_until_ok(boost::asio::io_context& io, std::uint16_t port, std::string_view body) {
    const std::string request = gsi_post(body);
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < bound;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        boost::asio::write(s, boost::asio::buffer(request), ec);
        std::string reply;
        boost::asio::read(s, boost::asio::dynamic_buffer(reply), ec);
        if (reply.starts_with("HTTP/1.1 200 OK")) return true;
    }
    return false;
}

GameTimings quick() {
    GameTimings t;
    t.supervisor_sleep = std::chrono::milliseconds(100);
    t.ws_pause = std::chrono::milliseconds(100);
    t.file_slice = std::chrono::milliseconds(500);
    t.file_tick = std::chrono::milliseconds(100);
    t.gsi_slice = std::chrono::milliseconds(500);
    return t;
}

}  // namespace

TEST(AdapterSupervisor, WebsocketCloseGivesANewSession) {
    FakeOverlayPlugin server;
    server.script({R"({"type":"LogLine","rawLine":"21|x"})"}, false);
    GameRecorder recorder;
    GameContext ctx(recorder.host([&] {
        return GameSettings{.event_source = "websocket", .active_game = "ffxiv", .act_ws_url = server.url()};
    }));
    ctx.timings = quick();
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);
    // A session counts when accepted; its subscription arrives after, so wait for that itself.
    ASSERT_TRUE(wait_until([&] { return server.subscriptions().size() >= 2; }, std::chrono::milliseconds(30000)));
    auto subs = server.subscriptions();
    ASSERT_GE(subs.size(), 2u);
    EXPECT_EQ(subs[0], std::string(kActWsSubscribe));
    EXPECT_EQ(subs[1], std::string(kActWsSubscribe));
    auto rt = ctx.runtime.snapshot();
    EXPECT_EQ(rt.active_game, "ffxiv");
    EXPECT_EQ(rt.active_source, IngestSource::Websocket);
    // One tracker across sessions: the pull started in the first goes on in the next.
    auto events = recorder.wait_events(1, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "session-segment-started");
    EXPECT_TRUE(recorder.lines().empty());
}

TEST(AdapterSupervisor, AutoSourceFallsBackToTheLogFolder) {
    TempDir dir;
    fs::path log = fs::path(dir.path()) / "Network_1.log";
    std::ofstream(log) << "01|t|3E|Raid|h\n";
    lorvek::testing::RefusedPort refused;
    std::string url = dead_ws_url(refused);
    GameRecorder recorder;
    GameContext ctx(recorder.host([&] {
        return GameSettings{.act_log_dir = dir.path(), .active_game = "ffxiv", .act_ws_url = url};
    }));
    ctx.timings = quick();
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);

    // Samples until four rounds were seen (bounded), however slowly the rounds go on a loaded machine.
    std::vector<std::optional<IngestSource>> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20000);
    while (std::chrono::steady_clock::now() < end && seen.size() < 5) {
        auto s = ctx.runtime.snapshot().active_source;
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(log, std::ios::app) << "21|combat\n";
    EXPECT_EQ(recorder.wait_events(1, std::chrono::milliseconds(30000)).size(), 1u);

    // websocket, file, websocket, file ... (the first sample may catch the start of a round).
    ASSERT_GE(seen.size(), 4u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i] == IngestSource::Websocket || seen[i] == IngestSource::File);
        EXPECT_NE(seen[i], seen[i - 1]);
    }
    auto lines = recorder.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[ingest/ffxiv] websocket unavailable (connect " + url + ": ")) << lines[0];
}

TEST(AdapterSupervisor, SourcesTheGameDoesNotOffer) {
    GameRecorder recorder;
    std::mutex m;
    GameSettings settings{.event_source = "gsi", .active_game = "ffxiv"};
    GameContext ctx(recorder.host([&] {
        std::lock_guard lock(m);
        return settings;
    }));
    ctx.timings = quick();
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);
    ASSERT_TRUE(wait_until([&] { return ctx.runtime.snapshot().active_game == "ffxiv"; }, std::chrono::milliseconds(30000)));
    // Two more rounds have read the settings, so the round that chose the game is over.
    ASSERT_TRUE(recorder.wait_settings_reads(2, std::chrono::milliseconds(30000)));
    EXPECT_FALSE(ctx.runtime.snapshot().active_source) << "no run took place";

    TempDir empty_home;
    {
        std::lock_guard lock(m);
        settings = GameSettings{.act_log_dir = (fs::path(empty_home.path()) / "none").string(),
                                .event_source = "logfile", .active_game = "ffxiv"};
    }
    // A set folder is used unchecked, so the slice runs and reports the missing folder once.
    ASSERT_TRUE(wait_until([&] { return ctx.runtime.snapshot().active_source == IngestSource::File; },
                           std::chrono::milliseconds(30000)));
    auto lines = recorder.wait_lines(1, std::chrono::milliseconds(30000));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[act-watcher] ACT log dir does not exist: " + settings.act_log_dir.value());

    // A game id in capitals selects nothing: the record empties.
    {
        std::lock_guard lock(m);
        settings = GameSettings{.active_game = "CS2"};
    }
    ASSERT_TRUE(wait_until([&] { return !ctx.runtime.snapshot().active_game; }, std::chrono::milliseconds(30000)));
    EXPECT_FALSE(ctx.runtime.snapshot().active_source);
}

TEST(AdapterSupervisor, Cs2RoundsThroughTheSupervisor) {
    boost::asio::io_context io;
    auto port = lorvek::testing::free_loopback_port();
    GameRecorder recorder;
    GameContext ctx(recorder.host([&] { return GameSettings{.active_game = "cs2"}; }));
    ctx.timings = quick();
    ctx.gsi_address = "127.0.0.1:" + std::to_string(port);
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);
    ASSERT_TRUE(wait_until([&] { return ctx.runtime.snapshot().active_source == IngestSource::Gsi; },
                           std::chrono::milliseconds(30000)));
    // Post across several slices; the listener is re-bound between them.
    int ok = 0;
    for (const char* body : {R"({"map":{"name":"de_mirage","round":2},"player":{"team":"CT"},"round":{"phase":"live"}})",
                             R"({"round":{"phase":"over","win_team":"CT"}})"}) {
        ok += post_until_ok(io, port, body);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    EXPECT_EQ(ok, 2);
    auto events = recorder.wait_events(2, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload.dump(),
              R"({"zone_id":null,"zone_name":"de_mirage","at_epoch":)" + events[1].payload["at_epoch"].dump() +
                  R"(,"outcome":"win","index":3})");
}

// A post sent while another game's adapter runs waits in the kept socket's backlog; when the
// Counter-Strike 2 slice comes back it is answered and dropped, not turned into a late event.
TEST(AdapterSupervisor, Cs2PostWhileAnotherAdapterRunsIsAnsweredAndDropped) {
    boost::asio::io_context io;
    auto port = lorvek::testing::free_loopback_port();
    TempDir home;
    std::mutex m;
    GameSettings settings{.active_game = "cs2"};
    GameRecorder recorder;
    GameContext ctx(recorder.host([&] {
        std::lock_guard lock(m);
        return settings;
    }));
    ctx.timings = quick();
    ctx.gsi_address = "127.0.0.1:" + std::to_string(port);
    lorvek::testing::BackgroundLoop loop;
    boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);
    ASSERT_TRUE(post_until_ok(io, port, R"({"map":{"name":"de_nuke","round":0},"player":{"team":"CT"},"round":{"phase":"live"}})"));
    ASSERT_EQ(recorder.wait_events(1, std::chrono::milliseconds(30000)).size(), 1u);

    {
        std::lock_guard lock(m);
        settings = GameSettings{.act_log_dir = (fs::path(home.path()) / "none").string(), .event_source = "logfile",
                                .active_game = "ffxiv"};
    }
    ASSERT_TRUE(wait_until([&] { return ctx.runtime.snapshot().active_source == IngestSource::File; },
                           std::chrono::milliseconds(30000)));
    // The round's end, posted now, would be a loss.
    boost::asio::ip::tcp::socket queued(io);
    boost::system::error_code ec;
    queued.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::write(queued, boost::asio::buffer(gsi_post(R"({"round":{"phase":"over","win_team":"T"}})")), ec);
    ASSERT_FALSE(ec) << ec.message();
    {
        std::lock_guard lock(m);
        settings = GameSettings{.active_game = "cs2"};
    }
    std::string reply;
    boost::asio::read(queued, boost::asio::dynamic_buffer(reply), ec);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;

    // The round is still on: the end posted within a slice is the one that counts.
    ASSERT_TRUE(post_until_ok(io, port, R"({"round":{"phase":"over","win_team":"CT"}})"));
    auto events = recorder.wait_events(2, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "session-segment-ended");
    EXPECT_EQ(events[1].payload["outcome"], "win");
    EXPECT_EQ(events[1].payload["index"], 1);
    EXPECT_EQ(recorder.events().size(), 2u);
}

TEST(AdapterSupervisor, FileSourceWithNoFolderFoundRunsNothing) {
    TempDir home;
    // Set before any task starts, so no thread reads the environment while it changes.
    lorvek::testing::ScopedEnv h("HOME", home.path());
    lorvek::testing::ScopedEnv w("WINEPREFIX", std::nullopt);
    lorvek::testing::ScopedEnv x("XDG_CONFIG_HOME", home.path());
    {
        GameRecorder recorder;
        GameContext ctx(recorder.host([] { return GameSettings{.event_source = "file", .active_game = "ffxiv"}; }));
        ctx.timings = quick();
        lorvek::testing::BackgroundLoop loop;
        boost::asio::co_spawn(loop.io(), supervise_adapters(ctx), boost::asio::detached);
        ASSERT_TRUE(wait_until([&] { return ctx.runtime.snapshot().active_game == "ffxiv"; },
                               std::chrono::milliseconds(30000)));
        // A round reads the settings twice here (once more to look for the folder): four reads on,
        // the round that chose the game has ended and another has begun.
        ASSERT_TRUE(recorder.wait_settings_reads(4, std::chrono::milliseconds(30000)));
        EXPECT_FALSE(ctx.runtime.snapshot().active_source);
        EXPECT_TRUE(recorder.lines().empty());
    }
}
