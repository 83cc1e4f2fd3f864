// Preparing a video for upload: left alone when it already fits (height and bit rate), else
// re-encoded to H.264 and AAC in MP4 into "uploads" beside it, with a hardware encoder first and
// libx264 when that run fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/capture/h264_encoder.hpp"
#include "commands/recordings/live_recording.hpp"
#include "commands/capture/recording_config.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::media {

inline constexpr std::string_view kTranscodeTarget = "lorvek_lib::commands::transcode";
inline constexpr std::uint64_t kSkipBitRateLimit = 8'000'000;

struct TranscodeSettings {
    std::uint8_t crf = 26;
    std::uint32_t max_height = 1080;
    std::uint32_t audio_bitrate_kbps = 128;
};
// Defaults for what is not given, then each value clamped into its range.
TranscodeSettings transcode_settings(std::optional<std::uint8_t> crf, std::optional<std::uint32_t> max_height,
                                     std::optional<std::uint32_t> audio_bitrate_kbps);

struct MediaProbe {
    std::optional<std::uint32_t> height;
    std::optional<double> duration;
    std::optional<std::uint64_t> bit_rate;
    bool operator==(const MediaProbe&) const = default;
};
// ffprobe's JSON answer; everything absent when it is no JSON.
MediaProbe parse_media_probe(std::string_view json_text);
std::vector<std::string> ffprobe_args(const std::string& input);
MediaProbe probe_media(const std::string& input);

std::optional<std::uint64_t> estimated_bit_rate(const MediaProbe& probe, std::uint64_t size_bytes);
bool fits_without_transcode(const MediaProbe& probe, std::uint64_t size_bytes, std::uint32_t max_height);

// uploads/<stem>.review.mp4 beside the input.
std::filesystem::path transcode_output_path(const std::filesystem::path& input);

// A hardware encoder's target bit rate in kbit/s.
std::uint32_t hardware_bitrate_kbps(std::uint32_t max_height, std::uint8_t crf);
std::vector<std::string> transcode_args(capture::H264Encoder encoder, const std::string& input, const std::string& output,
                                        const TranscodeSettings& settings);

struct TranscodeResult {
    std::string output_path;
    std::uint64_t output_size_bytes = 0;
    bool transcoded = false;
};
void to_json(core::json::Value& j, const TranscodeResult& r);

struct TranscodeRequest {
    std::string input_path;
    std::optional<std::uint8_t> crf;
    std::optional<std::uint32_t> max_height;
    std::optional<std::uint32_t> audio_bitrate_kbps;
    std::optional<capture::EncoderPreference> encoder;
};

// Which hardware encoder to try first for a preference (none: libx264 alone).
using HardwareProbe = std::function<std::optional<capture::H264Encoder>(capture::EncoderPreference)>;

// The blocking work of the command.
std::expected<TranscodeResult, std::string> run_transcode(record::LiveRecording& state, app::PathGrants& grants,
                                                          const TranscodeRequest& request, const HardwareProbe& probe);

// The `encoder` argument: one of "auto", "gpu", "vulkan", "cpu".
std::expected<capture::EncoderPreference, std::string> read_encoder_preference(const core::json::Value& v);

core::runtime::Task<std::expected<TranscodeResult, std::string>> transcode_for_upload(
    ipc::App& app, std::string input_path, std::optional<std::uint8_t> crf, std::optional<std::uint32_t> max_height,
    std::optional<std::uint32_t> audio_bitrate_kbps, std::optional<capture::EncoderPreference> encoder);

}  // namespace lorvek::commands::media
