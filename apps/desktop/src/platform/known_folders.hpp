// The user's known folders. Absent when the folder cannot be resolved (no usable home).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lorvek::platform {

// The application identifier; folders of ours below the known folders carry it.
inline constexpr std::string_view kAppIdentifier = "com.tovik.lorvek";

// Per-user application data (the "Roaming AppData" folder): $XDG_CONFIG_HOME or ~/.config.
std::optional<std::filesystem::path> roaming_app_data();
// The user's videos folder: XDG_VIDEOS_DIR from user-dirs.dirs, else ~/Videos.
std::optional<std::filesystem::path> videos_dir();
// The application's configuration folder: roaming_app_data() / kAppIdentifier (not created).
std::optional<std::filesystem::path> app_config_dir();
// The log folder: ($XDG_STATE_HOME or ~/.local/state) / kAppIdentifier / "logs" (not created).
std::optional<std::filesystem::path> log_dir();
// The web view's data folder: ($XDG_DATA_HOME or ~/.local/share) / kAppIdentifier (not created).
std::optional<std::filesystem::path> web_data_dir();

}  // namespace lorvek::platform
