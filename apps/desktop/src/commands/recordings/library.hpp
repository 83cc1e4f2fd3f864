// The read-only view of the recordings on disk: the path rule that every path-taking file command
// applies, the sidecar lookup (the file's folder, its parent, its grandparent), the newest media
// files under the recordings root, and a file's metadata, sidecar and size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/recordings/live_recording.hpp"
#include "core/json.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kOutsideForReading = "Selected file is outside the Lorvek recording directory.";
inline constexpr std::string_view kOutsideForDeleting =
    "Refusing to delete a file outside the Lorvek recording directory.";
inline constexpr std::string_view kNotAFile = "Selected path is not a file.";
inline constexpr std::string_view kFileDoesNotExist = "File does not exist.";
inline constexpr std::string_view kNotAbsolute = "Selected path is not an absolute path.";
inline constexpr std::string_view kNotAFolder = "Selected path is not a folder.";
inline constexpr std::size_t kRecentLimit = 12;

enum class Access { reading, deleting, listing };

// Whether the canonical `path` lies inside the canonical `root`, component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The path rule: an absolute path whose canonical form is a regular file (a folder for listing)
// inside the recordings root, or granted in `grants`, passes. A path that does not resolve passes only when it
// names a missing entry of a folder inside the root (the command then answers as for a missing
// file). The answer is always the resolved target: commands act on it, messages name the path as
// given.
std::expected<std::optional<std::filesystem::path>, std::string> check_path_access(LiveRecording& state,
                                                                                 const app::PathGrants& grants,
                                                                                 const std::string& path,
                                                                                 Access kind);

// Grants an output a media command made from `input` (canonical): only a regular file, not a link,
// beside the input or inside the recordings root.
void grant_output_of(LiveRecording& state, app::PathGrants& grants, const std::filesystem::path& input,
                     const std::filesystem::path& output);

// The sidecar of a recording file: in its folder or up to two folders above, never above `root`
// (the recordings root, in the same form as `path`); none for a file outside the root.
std::optional<std::filesystem::path> find_sidecar_for(const std::filesystem::path& path, const std::filesystem::path& root);
std::optional<RecordingMeta> read_sidecar_for(const std::filesystem::path& path, const std::filesystem::path& root);
// Only to read, for a file the path rule let through: the sidecar in its folder or up to two folders
// above, wherever it lies, so a capture picked from an earlier recordings folder keeps its times.
std::optional<RecordingMeta> read_sidecar_beside(const std::filesystem::path& path);
// The recordings root resolved (empty when it cannot be).
std::filesystem::path canonical_root(LiveRecording& state);

struct RecentRecording {
    std::string file_path;
    std::string file_name;
    std::optional<std::string> session_name;
    std::uint64_t size_bytes = 0;
    std::int64_t modified_at_epoch_ms = 0;
    std::optional<std::string> started_at_iso;
    std::optional<double> duration_secs;
};
void to_json(core::json::Value& j, const RecentRecording& r);

struct FileMetadata {
    std::string file_path;
    std::string file_name;
    std::uint64_t size_bytes = 0;
    std::int64_t modified_at_epoch_ms = 0;
    std::optional<std::string> started_at_iso;
    std::optional<double> duration_secs;
};
void to_json(core::json::Value& j, const FileMetadata& m);

// Nothing for what is not a regular media file (also one that vanished), else its record or the
// system's text when its metadata cannot be read.
std::optional<std::expected<RecentRecording, std::string>> recent_recording_entry(const std::filesystem::path& root,
                                                                                 const std::filesystem::path& path);

// The walk of get_recent_recordings over `root`, newest first, at most `limit`.
std::expected<std::vector<RecentRecording>, std::string> recent_recordings_under(const std::filesystem::path& root,
                                                                               std::size_t limit = kRecentLimit);

std::expected<std::vector<RecentRecording>, std::string> recent_recordings(LiveRecording& state);
std::expected<FileMetadata, std::string> file_metadata(LiveRecording& state, const app::PathGrants& grants,
                                                       const std::string& file_path);
std::expected<std::optional<RecordingMeta>, std::string> recording_meta(LiveRecording& state, const app::PathGrants& grants,
                                                                        const std::string& file_path);
std::expected<std::optional<std::uint64_t>, std::string> file_size_of(LiveRecording& state, const app::PathGrants& grants,
                                                                      const std::string& file_path);

// The commands.
std::expected<std::vector<RecentRecording>, std::string> get_recent_recordings(ipc::App& app);
std::expected<FileMetadata, std::string> get_file_metadata(ipc::App& app, std::string file_path);
std::expected<std::optional<RecordingMeta>, std::string> get_recording_meta(ipc::App& app, std::string file_path);
std::expected<std::optional<std::uint64_t>, std::string> file_size(ipc::App& app, std::string file_path);

}  // namespace lorvek::commands::record
