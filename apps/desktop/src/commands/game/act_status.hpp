// get_act_status: where combat events come from and whether they are arriving.
#pragma once

#include <optional>
#include <string>

#include "ipc/app.hpp"
#include "core/json.hpp"

namespace lorvek::commands::game {

struct GameContext;

// Data counts as arriving for this long after it last came.
inline constexpr std::chrono::seconds kReceivingWindow{90};

struct ActStatus {
    bool active = false;
    bool using_default = false;
    std::optional<std::string> dir;
    std::string source_pref;
    std::string active_source;
    std::string ws_url;
    bool ws_connected = false;
    std::string game_pref;
    std::optional<std::string> active_game;
    std::optional<std::string> pending_games;
    bool receiving = false;
};

void to_json(core::json::Value& j, const ActStatus& s);

ActStatus act_status(GameContext& ctx);

ActStatus get_act_status(ipc::App& app);

}  // namespace lorvek::commands::game
