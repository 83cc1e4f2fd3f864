// Game integration inside the program: its state record and the start of its two long-lived
// tasks (the game-process watcher and the adapter supervisor).
#pragma once

#include "ipc/app.hpp"
#include "app/settings.hpp"
#include "commands/game/game_integration.hpp"

namespace lorvek::commands::game {

GameSettings game_settings_from(const app::AppSettings& settings);

// Hands the game-integration record (GameContext, holding ActRuntimeState) to the application.
// Call once at start-up, after the settings record is managed and before any game command runs.
struct GameContext;
GameContext& manage_game_integration(ipc::App& app);

// Starts watch_game_process and supervise_adapters as tasks on the async runtime; they run until
// the program ends. Call once, after the settings have been loaded.
void start_game_integration(ipc::App& app);

}  // namespace lorvek::commands::game
