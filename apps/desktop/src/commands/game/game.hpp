// Game integration inside the program: its state record and the start of its two long-lived
// tasks (the game-process watcher and the adapter supervisor).
#pragma once

#include <memory>

#include "ipc/app.hpp"
#include "ipc/events.hpp"
#include "app/settings.hpp"
#include "commands/game/game_integration.hpp"

namespace lorvek::commands::game {

GameSettings game_settings_from(const app::AppSettings& settings);

// The game-integration record (GameContext, holding ActRuntimeState): its settings read from the
// settings record, its events sent through `events`.
struct GameContext;
std::shared_ptr<GameContext> make_game_context(std::shared_ptr<app::SettingsState> settings,
                                               std::shared_ptr<const ipc::Events> events);

// Starts watch_game_process and supervise_adapters as tasks on the async runtime; they run until
// the program ends. Call once, after the settings have been loaded.
void start_game_integration(ipc::App& app);

}  // namespace lorvek::commands::game
