// Saving the tail of a buffered recording as a clip of its own under saved/, while it records on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/capture_files.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kBufferNotActive = "Buffer mode is not active. Start a buffered recording first.";
inline constexpr std::string_view kNothingBuffered = "Nothing has been recorded into the buffer yet \u2014 nothing to save.";

// Letters, digits and "_" kept, a space becomes "_", every other character "-" (one per character).
std::string slugify_label(std::string_view label);
// The slug of the trimmed label, else "save_" and the local time.
std::string clip_base_name(const std::optional<std::string>& label);

struct ClipJob {
    std::filesystem::path folder;  // ROOT/saved/NAME_STAMP (a free name: "_2" … when taken)
    std::string base_name;
    std::string stamp;
    std::filesystem::path capture;  // for the texts: the capture is read through capture_fd
    int capture_fd = -1;             // the buffer's capture as the save opened it (the save owns it)
    std::optional<std::string> backend;
    std::optional<std::string> combat_started_at_utc, combat_ended_at_utc, zone_id, zone_name, segment_outcome;
    std::optional<std::int32_t> segment_index;
    std::uint32_t seconds = 0;
    std::shared_ptr<CaptureFiles> files;  // the recording's, whose finishes a copied capture takes turns with
};

// Blocking: cuts the clip (or, when the cut fails, copies the whole capture beside "cut_error.txt"),
// probes it and writes its sidecar. The clip file's path. `folder` is canonical and new; a save that
// fails removes what it made there and says why (a full disk in words).
std::expected<std::filesystem::path, std::string> save_clip_task(const ClipJob& job);

// Raises the buffer sidecar's clips_saved by one; never fails.
void count_saved_clip(const std::filesystem::path& buffer_dir);

core::runtime::Task<std::expected<std::string, std::string>> save_buffer_in(
    RecorderState& state, std::uint32_t seconds, std::optional<std::string> label, std::optional<std::string> combat_started,
    std::optional<std::string> combat_ended, std::optional<std::string> zone_id, std::optional<std::string> zone_name,
    std::optional<std::string> segment_outcome, std::optional<std::int32_t> segment_index);

// The command.
core::runtime::Task<std::expected<std::string, std::string>> save_buffer(
    ipc::App& app, std::uint32_t seconds, std::optional<std::string> label, std::optional<std::string> combat_started,
    std::optional<std::string> combat_ended, std::optional<std::string> zone_id, std::optional<std::string> zone_name,
    std::optional<std::string> segment_outcome, std::optional<std::int32_t> segment_index);

}  // namespace lorvek::commands::record
