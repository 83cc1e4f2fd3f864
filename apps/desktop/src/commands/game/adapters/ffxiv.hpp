// The Final Fantasy XIV adapter: ACT data from its OverlayPlugin websocket or its log folder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/game/game_integration.hpp"

namespace lorvek::commands::game {
struct GameContext;
}  // namespace lorvek::commands::game

namespace lorvek::commands::game::adapters {

// One run on `source`: true when the source is unavailable, false when it ran.
boost::asio::awaitable<bool> run_ffxiv_adapter(GameContext& ctx, IngestSource source, PullTracker& tracker);

}  // namespace lorvek::commands::game::adapters
