// The shared pieces of game integration: where combat data comes from, the runtime record that
// get_act_status reads, and what the integration needs from the rest of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/game/pull_tracker.hpp"
#include "core/guarded.hpp"

namespace lorvek::commands::game {

enum class IngestSource { File, Websocket, Gsi };

// "file", "websocket", "gsi", or "none" for no source.
std::string_view write_ingest_source(std::optional<IngestSource> source);

using SteadyClock = std::chrono::steady_clock;

// The settings keys game integration reads, copied from a settings snapshot.
struct GameSettings {
    std::optional<std::string> game_process_path;
    std::optional<std::string> act_log_dir;
    std::optional<std::string> event_source;
    std::optional<std::string> active_game;
    std::optional<std::string> act_ws_url;
};

// What game integration uses of the application: settings, events to every window, and clocks
// (injected so the timing rules can be tested without waiting).
struct GameHost {
    std::function<GameSettings()> settings = [] { return GameSettings{}; };
    std::function<void(std::string_view, const nlohmann::ordered_json&)> emit =
        [](std::string_view, const nlohmann::ordered_json&) {};
    // One line for standard error, such as "[act-watcher] ..."; default: written to stderr.
    std::function<void(std::string_view)> diagnostic;
    std::function<std::int64_t()> utc_now_ms;          // default: the system clock
    std::function<SteadyClock::time_point()> steady_now;  // default: the steady clock

    std::int64_t now_ms() const;
    SteadyClock::time_point steady() const;
    void report(std::string_view line) const;
};

struct ActRuntimeSnapshot {
    std::optional<std::string> active_game;
    std::optional<std::string> pending_games;
    std::optional<SteadyClock::time_point> last_received;
    bool ws_connected = false;
    std::optional<IngestSource> active_source;
};

// What game integration is doing right now. Held briefly, never across a wait. When a holder
// failed inside (poisoned), changes are dropped and readers see the empty record.
class ActRuntimeState {
public:
    explicit ActRuntimeState(std::function<SteadyClock::time_point()> clock = {});

    void record_active_game(std::optional<std::string> game, std::optional<std::string> pending);
    void record_active_source(IngestSource source, bool ws_connected);
    void mark_received();
    ActRuntimeSnapshot snapshot() const;

private:
    std::function<SteadyClock::time_point()> clock_;
    mutable core::Guarded<ActRuntimeSnapshot> state_;
};

// Sends a segment event to every window, stamped with the current UTC second.
void emit_segment_event(const GameHost& host, const SegmentEvent& event);

}  // namespace lorvek::commands::game
