// The adapter supervisor: in rounds it reads the settings, decides which game is played, picks the
// event source and runs that game's adapter on it, one run at a time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/game/game_integration.hpp"
#include "platform/process_list.hpp"

namespace lorvek::commands::game {
struct GameContext;
}  // namespace lorvek::commands::game

namespace lorvek::commands::game::adapters {

struct GameAdapter {
    std::string_view id;
    std::string_view process_name;
    std::span<const IngestSource> sources;  // in order of preference
    boost::asio::awaitable<bool> (*spawn)(GameContext&, IngestSource, PullTracker&);
};

// Final Fantasy XIV, then Counter-Strike 2; this order is the order of pending_games.
std::span<const GameAdapter> adapter_registry();

struct AdapterSelection {
    const GameAdapter* one = nullptr;  // exactly one adapter
    std::vector<std::string> several;  // ids, registry order, when more than one matched
};

AdapterSelection select_adapters(std::string_view preference,
                                 const std::vector<platform::ProcessEntry>& processes);
AdapterSelection select_adapters(std::string_view preference);

// The candidate sources for a source preference; empty means "the adapter's own".
std::vector<IngestSource> source_candidates(std::string_view preference, const GameAdapter& adapter);

// Never returns.
boost::asio::awaitable<void> supervise_adapters(GameContext& ctx);

}  // namespace lorvek::commands::game::adapters
