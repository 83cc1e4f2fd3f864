// The OverlayPlugin websocket source against a fake OverlayPlugin server on loopback (Beast):
// the exact subscription, log lines becoming events, clean ends, failures and the connect bound.
#include "commands/game/act_ws.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"

using namespace lorvek::commands::game;
using lorvek::testing::GameRecorder;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Tests the websocket source at two levels: tables drive the functions that parse messages and
// addresses, and whole sessions run against a scripted server on loopback. A session test scripts
// the server, builds a context over a recorder, shortens the timings it needs and then runs the
// session. Events, written lines and the tracker show what came of it. The session's own result is
// true after a failure and false after a clean end.
TEST(ActWsMessages, ParseTable) {
    struct Case {
        const char* message;
        // A nonempty rawLine string wins and loses its line end: "21|a|b\r\n" gives "21|a|b". If
        // rawLine is absent or no string, the array is joined with bars and a non-string element
        // becomes an empty field, so ["01","2024",5,"X"] gives "01|2024||X". An empty rawLine
        // string yields nothing, even beside a filled array.
        std::optional<std::string> line;
    } cases[] = {
        {R"({"type":"LogLine","rawLine":"21|a|b\r\n","line":["x"]})", "21|a|b"},
        {R"({"type":"LogLine","rawLine":"","line":["01","2"]})", std::nullopt},
        {R"({"type":"LogLine","rawLine":"\r\n"})", std::nullopt},
        {R"({"type":"LogLine","line":["01","2024",5,"X"]})", "01|2024||X"},
        {R"({"type":"LogLine","rawLine":7,"line":[" a ",null]})", " a |"},
        {R"({"type":"LogLine","line":[]})", std::nullopt},
        {R"({"type":"logline","rawLine":"21|a"})", std::nullopt},
        {R"({"type":"ChangeZone","rawLine":"21|a"})", std::nullopt},
        {R"(["LogLine"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_log_line_message(c.message), c.line) << c.message;
    // The session test compares against this same constant, so a change in the text's length shows
    // only here.
    EXPECT_EQ(kActWsSubscribe.size(), 41u);
}

TEST(ActWsMessages, AddressRules) {
    EXPECT_EQ(effective_act_ws_url(GameSettings{}), "ws://127.0.0.1:10501/ws");
    EXPECT_EQ(effective_act_ws_url(GameSettings{.act_ws_url = "   "}), "ws://127.0.0.1:10501/ws");
    // Blank text falls back to the default, but any other text is returned with its spaces
    // untouched.
    EXPECT_EQ(effective_act_ws_url(GameSettings{.act_ws_url = " ws://[::1]:9/x "}), " ws://[::1]:9/x ");
    struct Case {
        const char* url;
        bool ok;
        // Compared for accepted rows only. The host comes without brackets, a missing port becomes
        // 80, an empty path becomes "/", and the target keeps the query but drops the fragment:
        // "/a?b=1#frag" gives "/a?b=1".
        WsAddress addr;
    } cases[] = {
        {"ws://127.0.0.1:10501/ws", true, {"127.0.0.1", "10501", "/ws"}},
        {"WS://localhost", true, {"localhost", "80", "/"}},
        {"ws://[::1]:8080/a?b=1#frag", true, {"::1", "8080", "/a?b=1"}},
        {"wss://127.0.0.1/ws", false, {}},
        {"http://127.0.0.1/", false, {}},
        {"ws://:80/", false, {}},
        {"ws://h:99999/", false, {}},
        {"ws://user@h/", false, {}},
        {"127.0.0.1:10501", false, {}},
        // ACT runs beside the game: only this computer, named so that every reader reads it so.
        {"ws://192.0.2.2:10501/ws", false, {}},
        {"ws://127.0.0.1\\@192.0.2.2:10501/ws", false, {}},
        {"ws://0x7f.1:10501/ws", false, {}},
        {"ws://[::ffff:127.0.0.1]:10501/ws", false, {}},
        {"ws://127.0.0.1:10501/a/../ws", false, {}},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a value left by an earlier address cannot satisfy a later check.
        WsAddress addr;
        std::string err;
        EXPECT_EQ(parse_ws_address(c.url, addr, err), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(addr.host, c.addr.host) << c.url;
            EXPECT_EQ(addr.port, c.addr.port) << c.url;
            EXPECT_EQ(addr.target, c.addr.target) << c.url;
        } else {
            EXPECT_FALSE(err.empty()) << c.url;
        }
    }
}

namespace {

using lorvek::testing::FakeOverlayPlugin;

std::string log_line(std::string_view raw) {
    // Going through the JSON library escapes the carriage return and newline, which may not stand
    // raw inside a JSON string.
    return nlohmann::json({{"type", "LogLine"}, {"rawLine", raw}}).dump();
}

}  // namespace

TEST(ActWsSession, StreamsLogLinesIntoEventsAndEndsCleanly) {
    FakeOverlayPlugin server;
    // Four log lines give two events: the 01 line sets the zone, 21 opens the segment, 22 falls
    // inside it, and the change to Town closes it.
    server.script({R"({"type":"logline","rawLine":"21|ignored"})", "", log_line("01|t|3E5|The Raid|h\r\n"),
                   log_line("21|combat"), log_line("22|more"), log_line("01|t|80|Town|h")},
                  false);
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    ctx.timings.ws_pause = std::chrono::milliseconds(100);
    // No supervisor runs here, so the test records the active source itself.
    ctx.runtime.record_active_source(IngestSource::Websocket, false);
    PullTracker tracker;
    // Declared after the context and the tracker, which the session holds by reference, so it is
    // destroyed before them.
    lorvek::testing::BackgroundLoop loop;
    auto session = asio::co_spawn(loop.io(), run_act_ws_session(ctx, server.url(), tracker), asio::use_future);

    // The first message carries no line but already counts as received.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ctx.runtime.snapshot().ws_connected && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ctx.runtime.snapshot().ws_connected);
    EXPECT_TRUE(ctx.runtime.snapshot().last_received);
    EXPECT_TRUE(recorder.events().empty());

    // Bounded wait first, because get() alone would block for as long as the session runs.
    ASSERT_EQ(session.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(session.get()) << "a clean close is not a failure";
    ASSERT_EQ(server.subscriptions(), std::vector<std::string>{std::string(kActWsSubscribe)});
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "session-segment-started");
    EXPECT_EQ(events[0].payload["zone_name"], "The Raid");
    EXPECT_EQ(events[1].name, "session-segment-ended");
    EXPECT_EQ(events[1].payload["zone_name"], "Town");
    EXPECT_TRUE(recorder.lines().empty());
}

TEST(ActWsSession, StreamEndWithoutCloseIsACleanEnd) {
    FakeOverlayPlugin server;
    server.script({log_line("21|x"), FakeOverlayPlugin::kDrop}, false);
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    ctx.timings.ws_pause = std::chrono::milliseconds(10);
    PullTracker tracker;
    EXPECT_FALSE(lorvek::testing::run_task(run_act_ws_session(ctx, server.url(), tracker)));
    // The streamed text is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(recorder.lines().empty()) << recorder.lines().front();
    EXPECT_TRUE(tracker.in_pull) << "an open pull stays open for the next run";
}

TEST(ActWsSession, IdleRuleTicksWhileTheServerIsSilent) {
    FakeOverlayPlugin server;
    server.script({log_line("21|combat")}, true);
    GameRecorder recorder;
    // Atomic because the session reads the clock on the loop's thread while the test moves it.
    std::atomic<std::int64_t> now{1'700'000'000'000};
    auto host = recorder.host();
    // Set before the context is built from this host.
    host.utc_now_ms = [&] { return now.load(); };
    GameContext ctx(host);
    ctx.timings.ws_interval = std::chrono::milliseconds(50);
    PullTracker tracker;
    {
        lorvek::testing::BackgroundLoop loop;
        asio::co_spawn(loop.io(), run_act_ws_session(ctx, server.url(), tracker), asio::detached);
        // The segment must have started before the clock moves; otherwise the combat line could be
        // stamped with the later time and no idle span would pass.
        ASSERT_EQ(recorder.wait_events(1, std::chrono::milliseconds(30000)).size(), 1u);
        // 25 seconds pass on the fake clock with no further message, so only the session's own
        // tick can close the segment.
        now += 25'000;
        auto events = recorder.wait_events(2, std::chrono::milliseconds(30000));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].name, "session-segment-ended");
    }
}

TEST(ActWsSession, FailuresAreReportedAndBounded) {
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    ctx.timings.ws_connect_bound = std::chrono::milliseconds(400);
    PullTracker tracker;

    // Nothing listening: the line names the address, the pause is the real 4 s.
    lorvek::testing::RefusedPort refused;
    std::string dead = "ws://127.0.0.1:" + std::to_string(refused.port()) + "/ws";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(lorvek::testing::run_task(run_act_ws_session(ctx, dead, tracker)));
    auto took = std::chrono::steady_clock::now() - t0;
    // The pause is part of the session, so its default of 4000 ms shows in the time the call
    // takes.
    EXPECT_GE(took, std::chrono::milliseconds(4000));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    auto lines = recorder.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ingest/ffxiv] websocket unavailable (connect " + dead + ": ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); retrying in 4s")) << lines[0];

    // A listener that accepts and never answers the handshake is cut off by the bound.
    ctx.timings.ws_pause = std::chrono::milliseconds(10);
    asio::io_context io;
    // Port 0 lets the system choose. The kernel completes the TCP connection from the listen
    // backlog though accept is not called, so it is the handshake that hangs.
    tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string mute_url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(lorvek::testing::run_task(run_act_ws_session(ctx, mute_url, tracker)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    lines = recorder.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Pauses are printed in the unit that fits: 4000 ms appeared as "4s" above, 10 ms appears as
    // "10ms". The recorder keeps earlier lines, hence index 1.
    EXPECT_EQ(lines[1], "[ingest/ffxiv] websocket unavailable (connect " + mute_url +
                            ": timed out after 400ms); retrying in 10ms");

    // The secure scheme is refused at the connect step.
    EXPECT_TRUE(lorvek::testing::run_task(run_act_ws_session(ctx, "wss://127.0.0.1:1/ws", tracker)));
    EXPECT_TRUE(recorder.lines().back().starts_with("[ingest/ffxiv] websocket unavailable (connect wss://127.0.0.1:1/ws: "));
}
