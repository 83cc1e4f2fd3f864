// A buffered start first deals with the capture the previous buffered session left in the buffer
// folder: kept (moved with its sidecar into saved/recording_… or saved/recovered_…) or dropped when
// its clips were saved already. A kept capture is finished where it now lies, into a regular MP4 in
// the background. Both steps run under the capture-name lock, so a finish of the old capture that is
// still copying never renames its copy over what the new recording writes.
#pragma once

#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/recordings/capture_files.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::record {

// The kept capture's path, none when nothing was kept, or the error text.
std::expected<std::optional<std::filesystem::path>, std::string> set_aside_previous_capture(
    const std::filesystem::path& buffer_dir, const std::filesystem::path& root);

// Creates `base` (with its parents), else base_2, base_3, … : the first name no file or folder
// holds. Error: "{path}: {system error}".
std::expected<std::filesystem::path, std::string> create_unique_folder(const std::filesystem::path& base);

// Finishes the kept capture in the background; its outcome reaches only the log. Not while the
// capture names are locked: the finish opens the file under that lock.
void spawn_remux_kept_capture(std::shared_ptr<CaptureFiles> files, std::filesystem::path file);

}  // namespace lorvek::commands::record
