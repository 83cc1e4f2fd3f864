// The back end's side of a live upload: the sidecar remembers which service video a recording is
// streamed into, every size probe and slice read proves the file is still that one, moved or
// restarted streams are found again, and a finished stream is forgotten.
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
#include "commands/recordings/live_recording.hpp"
#include "core/json.hpp"
#include "ipc/call.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kDefaultStreamFile = "capture.mp4";
inline constexpr std::string_view kSidecarHasNoFolder = "The sidecar has no folder";

struct PendingStream {
    std::string file_path;
    std::string video_id;
    std::string session_id;
    std::optional<std::uint64_t> size;
    bool fragmented = false;
    bool live = false;
};
void to_json(core::json::Value& j, const PendingStream& p);

// Passes when the sidecar directly in the file's folder names that video as its stream.
std::expected<void, std::string> stream_check(const std::string& file_path, const std::string& video_id);

std::expected<std::optional<std::uint64_t>, std::string> stream_size(LiveRecording& state, const app::PathGrants& grants,
                                                                     const std::string& file_path, const std::string& video_id);
std::expected<ipc::RawBytes, std::string> stream_range(LiveRecording& state, const app::PathGrants& grants,
                                                       const std::string& file_path, const std::string& video_id, std::uint64_t offset,
                                                       std::uint32_t len);
std::expected<std::vector<PendingStream>, std::string> pending_streams(LiveRecording& state, const app::PathGrants& grants,
                                                                       const std::optional<std::string>& output_dir);
std::expected<void, std::string> mark_stream(LiveRecording& state, const app::PathGrants& grants,
                                             const std::string& file_path, const std::string& video_id, const std::string& session_id);
// `remux` starts the kept-capture remux of a cleared capture in saved/ (the background task by
// default).
std::expected<void, std::string> clear_stream(LiveRecording& state, const app::PathGrants& grants,
                                              const std::string& file_path, const std::optional<std::string>& video_id,
                                              void (*remux)(std::filesystem::path) = nullptr);

// The commands.
std::expected<std::optional<std::uint64_t>, std::string> stream_file_size(ipc::App& app, std::string file_path,
                                                                          std::string video_id);
std::expected<ipc::RawBytes, std::string> read_stream_range(ipc::App& app, std::string file_path, std::string video_id,
                                                            std::uint64_t offset, std::uint32_t len);
std::expected<std::vector<PendingStream>, std::string> list_pending_streams(ipc::App& app,
                                                                            std::optional<std::string> output_dir);
std::expected<void, std::string> mark_recording_stream(ipc::App& app, std::string file_path, std::string video_id,
                                                       std::string session_id);
std::expected<void, std::string> clear_recording_stream(ipc::App& app, std::string file_path,
                                                        std::optional<std::string> video_id);

}  // namespace lorvek::commands::record
