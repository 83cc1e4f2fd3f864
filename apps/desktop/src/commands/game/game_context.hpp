// The one game-integration record of the program: its host services, runtime state, the log tail's
// position, the game-state listener's round state and the timings of every loop.
#pragma once

#include <chrono>
#include <string>

#include "commands/game/act_watcher.hpp"
#include "commands/game/adapters/cs2.hpp"
#include "commands/game/game_integration.hpp"

namespace lorvek::commands::game {

using Millis = std::chrono::milliseconds;

struct GameTimings {
    Millis supervisor_sleep{3000};
    Millis file_slice{5000};
    Millis file_tick{750};
    Millis ws_interval{750};
    Millis ws_pause{4000};
    Millis ws_connect_bound{5000};
    Millis gsi_slice{5000};
    Millis gsi_bind_retry{5000};
    Millis gsi_request_bound{1000};
    Millis process_poll{3000};
};

inline constexpr const char* kGsiListenAddress = "127.0.0.1:37019";

struct GameContext {
    GameHost host;
    ActRuntimeState runtime;
    ActLogWatch log_watch;
    adapters::GsiState gsi;
    GameTimings timings;
    std::string gsi_address = kGsiListenAddress;

    // The runtime record reads the host's clock at each stamp, so a test can swap the clock later.
    explicit GameContext(GameHost h) : host(std::move(h)), runtime([this] { return host.steady(); }) {}
    GameContext(const GameContext&) = delete;
    GameContext& operator=(const GameContext&) = delete;
};

}  // namespace lorvek::commands::game
