// Game integration as the program starts it: the records handed to the application, both tasks on
// the process-wide runtime, settings read from the settings store, and events reaching the page
// through the event sink.
#include "commands/game/game.hpp"

#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "commands/game/game_context.hpp"
#include "ipc/events.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
namespace fs = std::filesystem;

TEST(GameIntegration, StartedTasksReportThroughTheEventSink) {
    // The tasks run until the process ends, so what they use (the App, what its sink fills, the log's
    // folder) lives as long.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<std::string, std::string>> events;
    };
    static auto seen = std::make_shared<Seen>();
    auto& [m, cv, events] = *seen;
    auto wait_for = [&](std::string_view name) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::ranges::any_of(events, [&](const auto& e) { return e.first == name; });
        });
    };

    static lorvek::testing::TempDir dir;
    fs::path log = fs::path(dir.path()) / "Network_1.log";
    std::ofstream(log) << "01|t|3E|Raid|h\n";
    auto settings = std::make_shared<app::SettingsState>();
    {
        auto lock = settings->lock();
        (*lock)->act_log_dir = dir.path();
        (*lock)->event_source = "file";
        (*lock)->active_game = "ffxiv";
    }
    auto page = std::make_shared<ipc::Events>([shared = seen](std::string_view name, const core::json::Value& payload) {
        std::lock_guard lock(shared->m);
        shared->events.emplace_back(std::string(name), payload.dump());
        shared->cv.notify_all();
    });
    static ipc::App app{lorvek::test::records({.settings = settings, .events = page})};
    commands::game::GameContext& ctx = app.state<commands::game::GameContext>();
    // The slice's first tick reads the log to its end and closes it: nothing else in the program
    // opens the log, so its first close after reading says the watcher has attached.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, log.c_str(), IN_CLOSE_NOWRITE), 0);
    commands::game::start_game_integration(app);

    ASSERT_TRUE(wait_for("game-process-changed"));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(events.front().second, R"({"running":false,"pid":null,"configured":false,"process_path":null})");
    }
    // The first tick attaches to the log; a line written after it becomes a pull.
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the watcher never read the log";
    ::close(watch);
    EXPECT_EQ(ctx.runtime.snapshot().active_source, commands::game::IngestSource::File);
    std::ofstream(log, std::ios::app) << "21|combat\n";
    ASSERT_TRUE(wait_for("session-segment-started"));
    std::lock_guard lock(m);
    auto started = std::ranges::find_if(events, [](const auto& e) { return e.first == "session-segment-started"; });
    EXPECT_TRUE(started->second.starts_with(R"({"zone_id":"3E","zone_name":"Raid","at_epoch":)")) << started->second;
    EXPECT_EQ(ctx.runtime.snapshot().active_game, "ffxiv");
}
