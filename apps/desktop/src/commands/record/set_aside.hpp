// A buffered start first deals with the capture the previous buffered session left in the buffer
// folder: kept (moved with its sidecar into saved/recording_… or saved/recovered_…) or dropped when
// its clips were saved already. A kept capture is remuxed in place into a regular MP4 in the
// background.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace lorvek::commands::record {

// The kept capture's path, none when nothing was kept, or the error text.
std::expected<std::optional<std::filesystem::path>, std::string> set_aside_previous_capture(
    const std::filesystem::path& buffer_dir, const std::filesystem::path& root);

// Creates `base` (with its parents), else base_2, base_3, … : the first name no file or folder
// holds. Error: "{path}: {system error}".
std::expected<std::filesystem::path, std::string> create_unique_folder(const std::filesystem::path& base);

// Starts the remux as a detached task; its outcome reaches only the log.
void spawn_remux_kept_capture(std::filesystem::path file);
core::runtime::Task<void> remux_kept_capture(std::filesystem::path file);

}  // namespace lorvek::commands::record
