// What can be recorded, before a recording starts: displays and windows, sound sources, the session
// type, warnings about what will keep a recording from working, and a recommended choice.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipc/app.hpp"
#include "commands/audio/audio_handoff.hpp"
#include "core/json.hpp"
#include "platform/screen_capture.hpp"

namespace lorvek::commands::capture {

struct VideoSource {
    std::string id;
    std::string label;
    std::string kind;  // "monitor", "window" or "portal"
    std::optional<std::string> note;
    std::optional<std::string> app;
};

struct RecordingSources {
    std::string backend;
    std::string session_type;
    std::vector<VideoSource> video_sources;
    std::vector<audio::AudioSourceItem> audio_sources;
    bool supports_region_picker = false;
    std::vector<std::string> warnings;
    std::optional<std::string> recommended_video_source_kind;
    std::optional<std::string> recommended_video_source_id;
    std::vector<std::string> recommended_audio_source_ids;
};

core::json::Value to_json(const RecordingSources& sources);

inline constexpr std::string_view kFfmpegMissingWarning =
    "ffmpeg was not found beside Lorvek or on PATH. You can pick capture sources, but recording will fail until it "
    "is there \u2014 reinstalling Lorvek puts the bundled copy back.";
inline constexpr std::string_view kCaptureUnsupportedWarning =
    "wgc reports the X11 screen capture as unsupported on this system.";
inline constexpr std::string_view kNoTargetsWarning = "wgc returned no capture targets on X11.";
inline constexpr std::string_view kNothingDiscoveredWarning = "No capture targets were discovered.";

// On Wayland: the one source the desktop's screen-share portal chooses, and the route's name.
inline constexpr std::string_view kPortalBackendId = "portal:pipewire";
inline constexpr std::string_view kPortalSourceId = "portal";
inline constexpr std::string_view kPortalSourceLabel = "Screen or window \u2014 chosen in your desktop's dialog";

// The portal source as the catalogue lists it, with what was chosen last when that is known.
VideoSource portal_video_source(const std::optional<std::string>& last_chosen);
// The Wayland catalogue's video part: the portal source when `support` says the portal is there, else
// the warning that says what to install.
std::vector<VideoSource> portal_video_sources(const platform::PortalSupport& support,
                                              const std::optional<std::string>& last_chosen,
                                              std::vector<std::string>& warnings);

// The desktop session type from XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY (absent when unset).
std::string session_type_from_env(const std::optional<std::string>& xdg_session_type,
                                  const std::optional<std::string>& wayland_display,
                                  const std::optional<std::string>& display);

// Displays, then titled windows, as video sources, sorted; appends its warnings.
std::vector<VideoSource> video_sources_from_targets(const std::vector<platform::CaptureTarget>& targets,
                                                    std::vector<std::string>& warnings);
std::vector<VideoSource> list_windows_video_sources(std::vector<std::string>& warnings);

// The catalogue, with the sound sources `inventory` lists (none without one); in a Wayland session the
// portal source, its note from `last_portal_choice`.
RecordingSources build_recording_sources(const audio::AudioInventory& inventory = {},
                                         const std::optional<std::string>& last_portal_choice = std::nullopt);

// The get_recording_sources command: the sound sources from the App's AudioSourceInventory.
core::json::Value get_recording_sources(ipc::App& app);

}  // namespace lorvek::commands::capture
