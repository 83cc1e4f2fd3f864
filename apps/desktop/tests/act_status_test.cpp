// get_act_status called by name through the command table, at each stage of game integration,
// with the 90 s receiving rule on an injected monotonic clock.
#include "support/command_call.hpp"
#include "commands/game/act_status.hpp"
#include "startup/table.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "commands/game/game.hpp"
#include "commands/game/game_context.hpp"
#include "ipc/dispatcher.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using commands::game::IngestSource;
namespace fs = std::filesystem;

namespace {

// Runs the command against a temporary home, settings the test can change and a clock it moves by
// hand. Member order matters: `home` exists before HOME points to it, `settings` before `app`
// shares them, and `app` before `ctx` is taken from it.
class ActStatusTest : public ::testing::Test {
protected:
    lorvek::testing::TempDir home;
    lorvek::testing::ScopedEnv h{"HOME", home.path()};
    // Unset, with WINEPREFIX, so the folder search cannot find logs of the machine running the
    // tests.
    lorvek::testing::ScopedEnv x{"XDG_CONFIG_HOME", std::nullopt};
    lorvek::testing::ScopedEnv w{"WINEPREFIX", std::nullopt};
    std::shared_ptr<app::SettingsState> settings = std::make_shared<app::SettingsState>();
    ipc::App app{lorvek::test::records({.settings = settings})};
    commands::game::GameContext* ctx = &app.state<commands::game::GameContext>();
    // The starting point is arbitrary; the tests depend on differences from it.
    commands::game::SteadyClock::time_point now = commands::game::SteadyClock::time_point(std::chrono::hours(1000));

    ActStatusTest() {
        // Reads the member at each call, so changing `now` moves the program's clock at once.
        ctx->host.steady_now = [this] { return now; };
    }
    void set(const std::function<void(app::AppSettings&)>& change) {
        auto lock = settings->lock();
        change(**lock);
    }
    // Expects the reply before dispatch returns, since nothing here waits for it. A command that
    // answers from another thread needs call_command instead, as in the last test.
    ipc::Json status() {
        std::optional<ipc::Reply> reply;
        EXPECT_TRUE(lorvek::startup::dispatch(app, "get_act_status", ipc::Json::object(), [&](ipc::Reply r) { reply = r; }));
        EXPECT_EQ(reply->kind, ipc::Reply::Kind::json) << reply->text;
        return core::json::parse_strict(reply->text).value();
    }
};

}  // namespace

// Each stage builds on the state the earlier ones left, so their order matters.
TEST_F(ActStatusTest, Stages) {
    // Nothing running; the default search finds the XIVLauncher prefix's folder.
    fs::path found = fs::path(home.path()) /
                     ".xlcore/wineprefix/drive_c/users/steamuser/AppData/Roaming/Advanced Combat Tracker/FFXIVLogs";
    fs::create_directories(found);
    // The search passes over a folder without a network log, so the file is needed as well.
    std::ofstream(found / "Network_1.log") << "01|t|3E|Raid|h\n";
    // Compared as whole text, which pins the key order and the nulls too. The folder is found, yet
    // `active` is false because no game is selected.
    EXPECT_EQ(status().dump(),
              R"({"active":false,"using_default":true,"dir":")" + found.string() +
                  R"(","source_pref":"auto","active_source":"none","ws_url":"ws://127.0.0.1:10501/ws",)"
                  R"("ws_connected":false,"game_pref":"auto","active_game":null,"pending_games":null,"receiving":false})");

    // Two games found at once.
    ctx->runtime.record_active_game(std::nullopt, "ffxiv,cs2");
    // Both names come back as one comma-separated text, not as an array.
    EXPECT_EQ(status()["pending_games"], "ffxiv,cs2");
    EXPECT_EQ(status()["active"], false);

    // Final Fantasy XIV selected, no run yet: the folder is enough to be active.
    ctx->runtime.record_active_game("ffxiv", std::nullopt);
    auto s = status();
    EXPECT_EQ(s["active_game"], "ffxiv");
    EXPECT_EQ(s["pending_games"], nullptr);
    EXPECT_EQ(s["active"], true);

    // On the websocket: active once a message came.
    ctx->runtime.record_active_source(IngestSource::Websocket, false);
    // The folder is still there, but with the websocket as source it no longer counts.
    EXPECT_EQ(status()["active"], false);
    EXPECT_EQ(status()["active_source"], "websocket");
    // The clock stands still, so this receipt is 0 s old in the checks below.
    ctx->runtime.mark_received();
    s = status();
    EXPECT_EQ(s["ws_connected"], true);
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["receiving"], true);

    // A set folder that does not exist: shown as set, not the default, inactive in file mode.
    set([&](app::AppSettings& a) { a.act_log_dir = (fs::path(home.path()) / "missing").string(); });
    // Recording the source again also drops the receipt, so `receiving` turns false below although
    // no time has passed.
    ctx->runtime.record_active_source(IngestSource::File, false);
    s = status();
    EXPECT_EQ(s["dir"], (fs::path(home.path()) / "missing").string());
    EXPECT_EQ(s["using_default"], false);
    EXPECT_EQ(s["active"], false);
    EXPECT_EQ(s["receiving"], false) << "a new source clears the last receipt";
}

// On this source `active` follows the receipt: false before one, true within 90 s, false after.
TEST_F(ActStatusTest, ReceivingWindowOnTheListener) {
    ctx->runtime.record_active_game("cs2", std::nullopt);
    ctx->runtime.record_active_source(IngestSource::Gsi, false);
    EXPECT_EQ(status()["active"], false);
    ctx->runtime.mark_received();
    EXPECT_EQ(status()["active"], true);
    now += std::chrono::seconds(90);
    EXPECT_EQ(status()["receiving"], true) << "exactly 90 s still counts";
    // One nanosecond past the limit shows that the age is not rounded to whole seconds.
    now += std::chrono::nanoseconds(1);
    auto s = status();
    EXPECT_EQ(s["receiving"], false);
    EXPECT_EQ(s["active"], false);
    EXPECT_EQ(s["active_source"], "gsi");
    // The same game again keeps the receipt; another game clears it.
    now -= std::chrono::seconds(10);
    // The clock went back 10 s, so the receipt is 80 s and 1 ns old and counts again, provided it
    // was kept.
    ctx->runtime.record_active_game("cs2", std::nullopt);
    EXPECT_EQ(status()["receiving"], true);
    // The clock has not moved since the last check, so it is the change of game that ends
    // receiving.
    ctx->runtime.record_active_game("ffxiv", std::nullopt);
    EXPECT_EQ(status()["receiving"], false);
    // With no game, the recorded source is dropped as well.
    ctx->runtime.record_active_game(std::nullopt, std::nullopt);
    EXPECT_EQ(status()["active_source"], "none");
}

// How stored texts become the reported preferences. "logfile" is reported as "file", while "gsi"
// and the capitalised "Websocket" fall back to "auto". A blank game or address counts as unset: "
// " gives the default address.
TEST_F(ActStatusTest, PreferenceTexts) {
    struct Case {
        std::optional<std::string> event_source, active_game, ws_url;
        const char* source_pref;
        const char* game_pref;
        const char* url;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "auto", "auto", "ws://127.0.0.1:10501/ws"},
        {"logfile", "ffxiv", "  ", "file", "ffxiv", "ws://127.0.0.1:10501/ws"},
        {"file", " ", "ws://10.0.0.2:1/x", "file", "auto", "ws://10.0.0.2:1/x"},
        {"websocket", "cs2", std::nullopt, "websocket", "cs2", "ws://127.0.0.1:10501/ws"},
        {"gsi", std::nullopt, std::nullopt, "auto", "auto", "ws://127.0.0.1:10501/ws"},
        {"Websocket", std::nullopt, std::nullopt, "auto", "auto", "ws://127.0.0.1:10501/ws"},
    };
    for (const Case& c : cases) {
        set([&](app::AppSettings& a) {
            // All three are assigned in each round, unset ones included, so no row inherits a
            // value from the row before.
            a.event_source = c.event_source;
            a.active_game = c.active_game;
            a.act_ws_url = c.ws_url;
        });
        auto s = status();
        EXPECT_EQ(s["source_pref"], c.source_pref) << c.event_source.value_or("<none>");
        EXPECT_EQ(s["game_pref"], c.game_pref);
        EXPECT_EQ(s["ws_url"], c.url);
        // This home holds no log folder and none is set, so there is no folder to show;
        // `using_default` is false because the default search found nothing.
        EXPECT_EQ(s["dir"], nullptr);
        EXPECT_EQ(s["using_default"], false);
    }
}

TEST_F(ActStatusTest, GameProcessCommandsByName) {
    // They answer off the main thread: each waits for its answer.
    auto call = [&](const std::string& name, ipc::Json args) { return lorvek::testing::call_command(app, name, std::move(args)).text; };
    EXPECT_EQ(call("get_game_process_status", ipc::Json::object()),
              R"({"running":false,"pid":null,"configured":false,"process_path":null})");
    // A blank hint is accepted and matches no process, whereas the missing one below is an
    // argument error. `call` returns the reply's text in both cases.
    EXPECT_EQ(call("is_game_process_running", ipc::Json{{"hint", "   "}}), "false");
    EXPECT_EQ(call("is_game_process_running", ipc::Json::object()),
              "invalid args `hint` for command `is_game_process_running`: command is_game_process_running missing required key hint");
}
