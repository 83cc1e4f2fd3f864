// Whether the game the player configured is running: a watcher that pushes
// "game-process-changed" when the answer changes, and the two commands that ask on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/app.hpp"
#include "commands/game/game_integration.hpp"
#include "core/json.hpp"
#include "core/page_jobs.hpp"
#include "platform/process_list.hpp"

namespace lorvek::commands::game {

struct GameContext;

inline constexpr std::string_view kGameProcessChangedEvent = "game-process-changed";

struct GameProcessStatus {
    bool running = false;
    std::optional<std::uint32_t> pid;
    bool configured = false;
    std::optional<std::string> process_path;
    bool operator==(const GameProcessStatus&) const = default;
};

void to_json(core::json::Value& j, const GameProcessStatus& s);

GameProcessStatus game_process_status(const GameSettings& settings,
                                      const std::vector<platform::ProcessEntry>& processes);
// Reads the process list only when a path is configured.
GameProcessStatus game_process_status(const GameSettings& settings);

bool any_process_named_like(std::string_view hint, const std::vector<platform::ProcessEntry>& processes);

// Checks every poll period and reports each change of `running`; never returns.
boost::asio::awaitable<void> watch_game_process(GameContext& ctx);

// The page's looks through the running programs (each reads all of /proc, several milliseconds): one
// at a time off the main thread, the rest waiting their turn, a flood past 64 in line refused.
inline core::runtime::QueuedJobSlots process_looks{"looks at the running programs", core::runtime::kProcessLookThreads, 64};

GameProcessStatus get_game_process_status(ipc::App& app);
bool is_game_process_running(ipc::App& app, std::string hint);

}  // namespace lorvek::commands::game
