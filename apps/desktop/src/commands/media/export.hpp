// Copying media streams into a new MP4 without re-encoding: a time range cut out of a video
// (export_clip) and an MKV or AVI rewrapped beside itself (remux_to_mp4). Also the one rule that
// turns a failed ffmpeg run into an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/recordings/live_recording.hpp"
#include "core/child_process.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::media {

inline constexpr std::string_view kInputUrlRequired = "input_url is required";
inline constexpr std::string_view kOutputOutsideRoot =
    "Refusing to write outside the Lorvek recording directory; choose the file in the save dialog.";
inline constexpr std::string_view kDurationMustBePositive = "duration must be positive";

// "ffmpeg failed: {last line of the error output}", or "ffmpeg exited with status {}" when it
// holds nothing but white space.
std::string ffmpeg_failure_text(const core::ExitStatus& status, std::string_view error_output);
// The last line: LF separates, a CR before it belongs to the separator, a final LF opens no line.
std::string last_output_line(std::string_view text);

inline constexpr std::string_view kSourceNotAllowed =
    "Clips are cut from recordings on this computer, https addresses and Lorvek's own loopback addresses only: {}";
inline constexpr std::string_view kSourceIsPlaylist = "Refusing to cut a clip from a playlist: {}";
inline constexpr std::string_view kClipExtension =
    "A clip is saved as an .mp4, .m4v, .mov, .mkv, .webm or .avi file: {}";
// The containers a clip is cut from when the source is a local file or a loopback address.
inline constexpr std::string_view kClipContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi";

// What a clip's source is: the addresses the page itself may load (https anywhere, plain http to a
// loopback host), written as libcurl's parser writes them back, are addresses; anything else naming
// a scheme (ftp:, concat:, http to another host, an address with user info, a backslash or a host
// the parser had to decode) is refused; the rest is a local file.
enum class ExportSource { file, https, loopback_http, refused };
ExportSource export_source_kind(std::string_view text);
// Whether the text is an address ffmpeg may fetch (https, or loopback http; scheme in any case).
bool is_web_address(std::string_view text);
// Whether a local file starts like a playlist (HLS, concat, PLS, DASH, SMIL, SDP).
bool looks_like_playlist(const std::filesystem::path& file);
// A source for ffmpeg: a web address as the parser wrote it back, anything else as an absolute
// "file:" path.
std::string ffmpeg_input_arg(const std::string& input);

// The start or length as ffmpeg reads it: fixed-point with three decimals, never below 0.
std::string seconds_arg(double secs);
// With `muxer`, the container is named (an output reached through a descriptor has no extension).
std::vector<std::string> export_clip_args(const std::string& input_url, double start_secs, double duration_secs,
                                          const std::string& output_path,
                                          const std::optional<std::string>& muxer = std::nullopt);
// The container a clip is written in, from its name's extension (any case); nullopt for one that is
// not a video container a stream copy can fill.
std::optional<std::string> clip_muxer(const std::filesystem::path& output);


struct RemuxResult {
    std::string output_path;
    bool remuxed = false;
};
void to_json(core::json::Value& j, const RemuxResult& r);

std::vector<std::string> remux_args(const std::string& input, const std::string& temp_output);

// The blocking work of the commands (each waits for its ffmpeg).
std::expected<std::string, std::string> run_export_clip(record::LiveRecording& state, app::PathGrants& grants,
                                                        const std::string& input_url,
                                                        double start_secs, double duration_secs,
                                                        const std::string& output_path);
std::expected<RemuxResult, std::string> run_remux_to_mp4(record::LiveRecording& state, app::PathGrants& grants,
                                                        const std::string& file_path);

core::runtime::Task<std::expected<std::string, std::string>> export_clip(ipc::App& app, std::string input_url,
                                                                         double start_secs, double duration_secs,
                                                                         std::string output_path);
core::runtime::Task<std::expected<RemuxResult, std::string>> remux_to_mp4(ipc::App& app, std::string file_path);

}  // namespace lorvek::commands::media
