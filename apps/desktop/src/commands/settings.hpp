// The settings commands; each answers the whole AppSettings.
#pragma once

#include <expected>
#include <string>

#include "ipc/app.hpp"
#include "app/settings.hpp"

namespace lorvek::commands {

app::AppSettings get_settings(ipc::App& app);
std::expected<app::AppSettings, std::string> set_game_process_path(ipc::App& app, std::string path);
std::expected<app::AppSettings, std::string> set_act_log_dir(ipc::App& app, std::string path);
std::expected<app::AppSettings, std::string> set_act_source(ipc::App& app, std::string source);
std::expected<app::AppSettings, std::string> set_active_game(ipc::App& app, std::string game);
std::expected<app::AppSettings, std::string> set_act_ws_url(ipc::App& app, std::string url);

// The normalisations, before any lock is taken.
std::optional<std::string> normalize_optional_text(std::string_view text);  // trimmed; empty is none
std::string normalize_act_source(std::string_view text);                    // "file", "websocket" or "auto"
std::optional<std::string> normalize_active_game(std::string_view text);   // lower-cased; "" and "auto" are none

}  // namespace lorvek::commands
