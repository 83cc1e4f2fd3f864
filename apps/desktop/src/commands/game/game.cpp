#include "commands/game/game.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "commands/game/adapters/supervisor.hpp"
#include "commands/game/game_context.hpp"
#include "commands/game/game_process.hpp"
#include "core/runtime.hpp"
#include "ipc/event_coalescer.hpp"
#include "ipc/events.hpp"

namespace lorvek::commands::game {

GameSettings game_settings_from(const app::AppSettings& s) {
    return GameSettings{s.game_process_path, s.act_log_dir, s.event_source, s.active_game, s.act_ws_url};
}

std::shared_ptr<GameContext> make_game_context(std::shared_ptr<app::SettingsState> settings,
                                               std::shared_ptr<const ipc::Events> events) {
    GameHost host;
    host.settings = [settings] { return game_settings_from(app::settings_snapshot(*settings)); };
    // The game's feeds come from outside (another account may stand in for ACT): their events reach
    // the page ten passes a second at most. Whether the game runs is a state, its newest report
    // enough; every pull's start and end goes on, in order.
    auto coalesced = ipc::EventCoalescer::create(
        [events](std::string_view name, const core::json::Value& payload) { events->emit(name, payload); },
        std::chrono::milliseconds(100), {std::string(kGameProcessChangedEvent)});
    host.emit = [coalesced](std::string_view name, const core::json::Value& payload) { coalesced->push(name, payload); };
    return std::make_shared<GameContext>(std::move(host));
}

void start_game_integration(ipc::App& app) {
    namespace asio = boost::asio;
    GameContext& ctx = app.state<GameContext>();
    auto report = [](std::exception_ptr e) { core::runtime::detail::report_escaped(e); };
    asio::co_spawn(core::runtime::task_executor(), watch_game_process(ctx), report);
    // The supervisor's runs interleave a reader and a ticker on one tracker: one strand keeps them
    // from running at the same time on the pool's threads.
    asio::co_spawn(asio::make_strand(core::runtime::task_executor()), adapters::supervise_adapters(ctx), report);
}

}  // namespace lorvek::commands::game
