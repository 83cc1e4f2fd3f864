// The argument of a recording start: what to capture and how to encode it, read from its JSON value.
// Every field has the fixed default that a missing key takes; the recordings folder's default is the
// user's videos folder plus "lorvek".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace lorvek::commands::capture {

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
    // A portal source only: whether the desktop's screen-share dialog may open. Only a start by hand
    // asks for it, so an automatic or hotkey start never puts a dialog over the game.
    bool portal_chooser = false;
    // Never read from the page: the grant the start found kept for the portal source.
    std::optional<std::string> portal_restore_token;
    // The program's window, which the desktop's chooser belongs to (never from the page).
    std::string portal_parent_window;
};

inline constexpr std::string_view kFallbackRoot = "/tmp/lorvek";

// An object (keys exactly as written, unknown ones skipped, missing ones at their defaults) or the
// twelve values by position; anything else is refused with the reader's reason.
std::expected<RecordingConfig, std::string> read_recording_config(const core::json::Value& v);

// The user's videos folder plus "lorvek", else /tmp/lorvek.
std::string default_output_dir();
RecordingConfig default_recording_config();
// The root a start uses: the configured one, or the default when none was given.
std::string output_dir_of(const RecordingConfig& config);

inline constexpr std::uint32_t kMaxFramerate = 240;

// A frame rate above the cap is refused with a reason naming the field: a page could otherwise ask
// for one that loads the whole machine. Quality and bit rate are brought into range by the command
// line instead.
std::expected<void, std::string> check_recording_values(const RecordingConfig& config);

}  // namespace lorvek::commands::capture
