// The sidecar beside every recording, "recording.lorvek.json": when it started and ended, which
// recorder made it, the combat segment of a clip, the clips saved from a buffer session, the live
// stream it feeds and its start on the monotonic clock. Every write replaces the file through a
// temporary file; read-modify-writes go through update_sidecar, one at a time in the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kSidecarName = "recording.lorvek.json";

struct RecordingMeta {
    std::string started_at_iso;
    std::optional<std::string> ended_at_iso;
    std::optional<double> duration_secs;
    std::optional<std::string> backend;
    std::uint64_t segment_count = 0;
    std::optional<std::string> combat_started_at_utc;
    std::optional<std::string> combat_ended_at_utc;
    std::optional<std::string> zone_id;
    std::optional<std::string> zone_name;
    std::optional<std::string> segment_outcome;
    std::optional<std::int32_t> segment_index;
    std::uint64_t clips_saved = 0;
    std::optional<std::string> stream_video_id;
    std::optional<std::string> stream_session_id;
    std::optional<std::string> stream_file_name;
    std::optional<std::uint64_t> started_at_mono_ms;
    std::optional<std::string> started_at_mono_basis;
    bool operator==(const RecordingMeta&) const = default;
};

// The members in file order; absent ones are left out, never written as null.
void to_json(core::json::Value& j, const RecordingMeta& m);
// A sidecar's JSON value (an object, or the members by position); the reason when it is invalid.
std::expected<RecordingMeta, std::string> meta_from_json(const core::json::Value& v);

std::filesystem::path sidecar_path(const std::filesystem::path& folder);

// Replaces the folder's sidecar whole; a missing folder is not created.
// Error: "Failed to write recording sidecar at {}: {}".
std::expected<void, std::string> write_sidecar(const std::filesystem::path& folder, const RecordingMeta& meta);
// None for a missing, unreadable or invalid sidecar.
std::optional<RecordingMeta> read_sidecar(const std::filesystem::path& folder);

// Session folders ("recording_…") under `root` whose recording was cut off (killed, a crash, the
// power) keep a sidecar without an end. Each such sidecar with a capture beside it is completed from
// the capture: its length as `length` reads it (0 when unreadable), its end the capture's last
// write, its segment count the media in the folder. Answers the folders it completed; failures to
// write are logged and skipped. Run only while nothing records under `root`.
using CaptureLength = std::function<std::optional<double>(const std::filesystem::path&)>;
std::vector<std::filesystem::path> complete_cut_off_sidecars(const std::filesystem::path& root, const CaptureLength& length);

// True when a folder is given and its sidecar names a stream video.
bool is_stream_marked(const std::optional<std::filesystem::path>& folder);

// Reads the folder's sidecar, lets `change` edit it and writes it back, all under the one lock that
// every sidecar writer takes, so two changes never lose each other. Without a readable sidecar
// nothing is written and the answer is false.
std::expected<bool, std::string> update_sidecar(const std::filesystem::path& folder,
                                                const std::function<void(RecordingMeta&)>& change);

// The general form: `build` gets the current sidecar (none when missing or invalid) and answers the
// record to write, or none to leave the file alone. The answer says whether it wrote.
using SidecarBuilder = std::function<std::optional<RecordingMeta>(std::optional<RecordingMeta>)>;
std::expected<bool, std::string> rewrite_sidecar(const std::filesystem::path& folder, const SidecarBuilder& build);

// The same for a folder found from a path the page named, once checked and made canonical: the
// sidecar is read and written with no link followed anywhere on its path, so a folder swapped for a
// link after the check leads neither the read nor the write elsewhere (the write then fails).
std::expected<bool, std::string> rewrite_checked_sidecar(const std::filesystem::path& folder, const SidecarBuilder& build);

}  // namespace lorvek::commands::record
