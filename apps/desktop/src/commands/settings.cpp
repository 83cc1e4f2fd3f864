/*
 * Normalises text for the settings and stores it: each setter cleans its argument first, then
 * passes one field and one value through set_field to app::update_settings. An error from the
 * update goes back to the caller as it came. Only the websocket address can also be refused here,
 * before the settings are touched.
 */
#include "commands/settings.hpp"

#include <fmt/format.h>

#include "commands/game/act_ws.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands {

namespace uni = core::unicode;

// Blank input such as "   " gives none, so sending an empty field clears the setting.
std::optional<std::string> normalize_optional_text(std::string_view text) {
    auto trimmed = uni::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// " LogFile " gives "file"; empty or unknown text falls back to "auto" instead of an error.
std::string normalize_act_source(std::string_view text) {
    const auto s = uni::to_lower_full(uni::trim_white_space(text));
    if (s == "file" || s == "logfile") return "file";
    if (s == "websocket") return "websocket";
    return "auto";
}

// Other names pass through unchecked, so " AUTO " gives none but any unknown name is stored in
// lower case.
std::optional<std::string> normalize_active_game(std::string_view text) {
    auto s = uni::to_lower_full(uni::trim_white_space(text));
    if (s.empty() || s == "auto") return std::nullopt;
    return s;
}

namespace {

// `field` is a pointer to a member of AppSettings. The value is moved out when the lambda runs, so
// it can be handed over only once.
template <class Field>
std::expected<app::AppSettings, std::string> set_field(ipc::App& app, Field field, std::optional<std::string> value) {
    return app::update_settings(app.state<app::SettingsState>(),
                                [&](app::AppSettings& s) { s.*field = std::move(value); });
}

}  // namespace

app::AppSettings get_settings(ipc::App& app) { return app::settings_snapshot(app.state<app::SettingsState>()); }

std::expected<app::AppSettings, std::string> set_game_process_path(ipc::App& app, std::string path) {
    return set_field(app, &app::AppSettings::game_process_path, normalize_optional_text(path));
}

std::expected<app::AppSettings, std::string> set_act_log_dir(ipc::App& app, std::string path) {
    return set_field(app, &app::AppSettings::act_log_dir, normalize_optional_text(path));
}

std::expected<app::AppSettings, std::string> set_act_source(ipc::App& app, std::string source) {
    return set_field(app, &app::AppSettings::event_source, normalize_act_source(source));
}

std::expected<app::AppSettings, std::string> set_active_game(ipc::App& app, std::string game) {
    return set_field(app, &app::AppSettings::active_game, normalize_active_game(game));
}

std::expected<app::AppSettings, std::string> set_act_ws_url(ipc::App& app, std::string url) {
    auto value = normalize_optional_text(url);
    // None skips the parse: blank text clears the address.
    if (value) {
        game::WsAddress address;
        if (std::string why; !game::parse_ws_address(*value, address, why))
            return std::unexpected(fmt::format("The ACT websocket address {} was not taken: {}", *value, why));
    }
    return set_field(app, &app::AppSettings::act_ws_url, std::move(value));
}

}  // namespace lorvek::commands
