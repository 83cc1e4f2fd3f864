// The argument of a recording start: what to capture and how to encode it. Every field has the fixed
// default that a missing key takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::commands {

enum class EncoderPreference { automatic, gpu, vulkan, cpu };
enum class VideoScale { source, r1440, r1080, r720, r480 };
enum class VideoSourceKind { monitor, window, portal, region };

std::string_view to_text(EncoderPreference p);
std::string_view to_text(VideoScale s);
std::string_view to_text(VideoSourceKind k);
std::optional<EncoderPreference> encoder_preference_from_text(std::string_view text);
std::optional<VideoScale> video_scale_from_text(std::string_view text);
std::optional<VideoSourceKind> video_source_kind_from_text(std::string_view text);

struct RecordingConfig {
    EncoderPreference encoder = EncoderPreference::automatic;
    std::uint8_t crf = 23;
    std::string encoder_preset = "ultrafast";
    std::uint32_t framerate = 60;
    bool capture_cursor = true;
    VideoScale video_scale = VideoScale::source;
    std::uint32_t audio_bitrate_kbps = 192;
    VideoSourceKind video_source_kind = VideoSourceKind::monitor;
    std::optional<std::string> video_source_id;
    std::vector<std::string> audio_sources;
    bool buffer_mode = false;
    std::optional<std::string> output_dir;
};

}  // namespace lorvek::commands
