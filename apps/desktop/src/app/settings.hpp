// The settings store: AppSettings in the state record SettingsState, mirrored to settings.json in
// the application's configuration folder. Readers use settings_snapshot; writers change one field
// under the lock and save a copy after releasing it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace lorvek::app {

struct HotkeyBinding {
    std::string action;
    std::optional<std::string> accelerator;
    std::optional<std::string> label;
    bool operator==(const HotkeyBinding&) const = default;
};

struct OverlaySettings {
    bool enabled = true;
    std::string mode = "auto";
    std::string anchor = "bottom-right";
    std::uint32_t offset = 24;
    double scale = 1.0;
    bool show_state = true;
    bool show_presence = true;
    bool show_night_title = false;
    bool operator==(const OverlaySettings&) const = default;
};

// What the desktop's screen-share portal granted for a video source: the token that restores the
// choice without a dialog, and what was chosen as the portal told it. Kept in the file, never shown
// to the page.
struct PortalGrantSetting {
    std::string source;
    std::string restore_token;
    std::optional<std::string> chosen;
    bool operator==(const PortalGrantSetting&) const = default;
};

struct AppSettings {
    std::optional<std::string> game_process_path;
    std::optional<std::string> act_log_dir;
    std::optional<std::string> event_source;
    std::optional<std::string> active_game;
    std::optional<std::string> act_ws_url;
    std::vector<HotkeyBinding> hotkeys;
    std::optional<OverlaySettings> overlay;
    std::vector<PortalGrantSetting> portal_grants;
    bool operator==(const AppSettings&) const = default;
};

using SettingsState = core::Guarded<AppSettings>;

// Records as JSON, keys in their declared order, none written as null; an AppSettings without its
// portal grants (the file's text adds them).
void to_json(core::json::Value& j, const HotkeyBinding& b);
void to_json(core::json::Value& j, const OverlaySettings& o);
void to_json(core::json::Value& j, const AppSettings& s);
void to_json(core::json::Value& j, const PortalGrantSetting& g);

// Readers by the file's rules: exact keys, unknown keys skipped, missing keys take defaults, a
// wrong type refuses the whole value. Also the readers of the `bindings` and `overlay` arguments.
std::expected<HotkeyBinding, std::string> read_hotkey_binding(const core::json::Value& v);
std::expected<std::vector<HotkeyBinding>, std::string> read_hotkey_bindings(const core::json::Value& v);
std::expected<OverlaySettings, std::string> read_overlay_settings(const core::json::Value& v);
std::expected<AppSettings, std::string> read_app_settings(const core::json::Value& v);
// settings.json's text as it is written (pretty, no final line break).
std::string settings_file_text(const AppSettings& s);

// The folder is created (with its parents) on every call.
std::expected<std::filesystem::path, std::string> settings_path();
// Reads settings.json into the record; a missing or invalid file leaves the defaults.
void load_settings(SettingsState& state);
// Writes the copy; an unreadable file found in its place is first kept aside beside it.
std::expected<void, std::string> save_settings(const AppSettings& copy);
// A deep copy; the default AppSettings when the record is poisoned.
AppSettings settings_snapshot(SettingsState& state);
// Changes the record under the lock, then saves a copy after releasing it; returns the copy, or
// the save's error (the change stays in memory) or kPoisonedLock (nothing changes).
std::expected<AppSettings, std::string> update_settings(SettingsState& state, const std::function<void(AppSettings&)>& change);
std::expected<AppSettings, std::string> store_overlay_settings(SettingsState& state, OverlaySettings overlay);
// The grant kept for `source`, if any; storing replaces it (an empty token forgets it).
std::optional<PortalGrantSetting> portal_grant_for(const AppSettings& s, std::string_view source);
std::expected<AppSettings, std::string> store_portal_grant(SettingsState& state, PortalGrantSetting grant);
std::expected<AppSettings, std::string> store_hotkeys(SettingsState& state, std::vector<HotkeyBinding> hotkeys);

}  // namespace lorvek::app
