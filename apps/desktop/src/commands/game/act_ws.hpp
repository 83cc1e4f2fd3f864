// The OverlayPlugin websocket source of the Final Fantasy XIV adapter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/game/game_integration.hpp"

namespace lorvek::commands::game {

struct GameContext;

inline constexpr std::string_view kDefaultActWsUrl = "ws://127.0.0.1:10501/ws";
inline constexpr std::string_view kActWsSubscribe = R"({"call":"subscribe","events":["LogLine"]})";

std::string effective_act_ws_url(const GameSettings& settings);

// The ACT line carried by a "LogLine" message, without its terminator.
std::optional<std::string> parse_log_line_message(std::string_view message);

struct WsAddress {
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string target;
};

// Plain "ws://host[:port][/path]" to this computer only, written plainly; anything else is an error text.
bool parse_ws_address(std::string_view url, WsAddress& out, std::string& error);

// One websocket session: false after a clean end, true after a failure; both after the pause.
boost::asio::awaitable<bool> run_act_ws_session(GameContext& ctx, std::string url,
                                                PullTracker& tracker);

}  // namespace lorvek::commands::game
