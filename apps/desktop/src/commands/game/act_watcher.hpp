// The ACT log-folder source of the Final Fantasy XIV adapter: finding ACT's folder, picking the
// newest network log and following it by byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/game/game_integration.hpp"

namespace lorvek::commands::game {

struct GameContext;

// ACT's lines are a few hundred bytes; one longer than this is not a log line (a broken or hostile
// file) and is skipped with one notice instead of being held in memory.
inline constexpr std::size_t kMaxActLogLine = 1024 * 1024;
// The most one tick reads of a log: a huge (or sparse) file never holds the tail, and a log first met
// with more than this unread is read from this far before its end.
inline constexpr std::size_t kActReadPerTick = 8 * 1024 * 1024;

// Where the tail stands; kept for the whole run so each slice goes on where the last one stopped.
struct ActLogWatch {
    std::optional<std::filesystem::path> path;
    std::uint64_t offset = 0;
    // The bytes from `offset` on belong to a line past kMaxActLogLine: they are skipped up to its end.
    bool skipping_line = false;
    std::optional<std::string> last_error;
    // Logs followed before, so coming back to one does not replay its old pulls.
    std::set<std::filesystem::path> seen;
};

// The base folders the ACT search starts from; an absent one leaves its candidates out.
struct ActSearchRoots {
    std::optional<std::filesystem::path> roaming;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> wineprefix;
};

ActSearchRoots act_search_roots_from_environment();

std::filesystem::path default_act_log_dir(const std::filesystem::path& base);
std::vector<std::filesystem::path> act_log_candidates(const ActSearchRoots& roots);

struct NoLog {};
using NewestLog = std::variant<std::filesystem::path, NoLog, std::string>;
NewestLog newest_act_log(const std::filesystem::path& folder);

std::optional<std::filesystem::path> resolve_act_log_dir(const GameSettings& settings,
                                                         const ActSearchRoots& roots);
std::optional<std::filesystem::path> resolve_act_log_dir(const GameSettings& settings);

// One tick: reads every new complete line of the newest log and hands it to the tracker.
std::expected<void, std::string> tail_act_log(ActLogWatch& watch, GameContext& ctx,
                                              const std::filesystem::path& folder, PullTracker& tracker);

// One file slice of about five seconds; always false.
boost::asio::awaitable<bool> run_act_file_slice(GameContext& ctx, PullTracker& tracker);

}  // namespace lorvek::commands::game
