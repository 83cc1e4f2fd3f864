/*
 * Builds the catalogue of what can be recorded and turns it into JSON for the page. The session
 * type picks the route: Wayland offers a single portal source, other sessions list displays and
 * windows. Each step appends its problems to one shared warnings list instead of failing, so the
 * page gets a catalogue even when nothing can be recorded. Recommendations come last because they
 * are picked from the finished lists.
 */
#include "commands/capture/capture_sources.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/settings.hpp"
#include "app/tools.hpp"
#include "commands/capture/h264_encoder.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/global_shortcuts.hpp"

namespace lorvek::commands::capture {

using core::json::Value;
using core::unicode::lossy_utf8;
using core::unicode::trim_white_space;

namespace {

Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

}  // namespace

std::string session_type_from_env(const std::optional<std::string>& xdg, const std::optional<std::string>& wayland,
                                  const std::optional<std::string>& display) {
    return platform::session_type_from_env(xdg, wayland, display);
}

std::vector<VideoSource> video_sources_from_targets(const std::vector<platform::CaptureTarget>& targets,
                                                    std::vector<std::string>& warnings) {
    std::vector<VideoSource> out;
    for (const auto& t : targets) {
        // Titles and device names come from other programs: whatever their bytes, they reach the
        // page as valid text.
        std::string title = lossy_utf8(t.title);
        // A display is listed even when its title is blank; a window with a blank title is
        // dropped, as there would be nothing to tell it by.
        if (t.kind == platform::CaptureTargetKind::display) {
            out.push_back({std::to_string(t.id), "Display " + title, "monitor", std::nullopt, std::nullopt});
        } else if (!trim_white_space(title).empty()) {
            out.push_back({std::to_string(t.id), title, "window", std::nullopt, title});
        }
    }
    // Monitors must come first, since build_recording_sources recommends the first one it meets.
    // Labels compare as bytes, so "Display 10" comes before "Display 2" and "Zoom" before
    // "editor". Equal labels keep the order in which the targets were listed.
    std::stable_sort(out.begin(), out.end(), [](const VideoSource& a, const VideoSource& b) {
        bool am = a.kind == "monitor", bm = b.kind == "monitor";
        if (am != bm) return am;
        return a.label < b.label;  // byte by byte; a prefix sorts first
    });
    if (out.empty()) warnings.emplace_back(kNoTargetsWarning);
    return out;
}

std::vector<VideoSource> list_windows_video_sources(std::vector<std::string>& warnings) {
    auto support = platform::screen_capture_support();
    if (!support.supported) {
        core::log::target("lorvek_lib::commands::record_windows")
            ->warn("Screen capture is unsupported here: {}", support.detail);
        // This only warns: the targets are still listed below, so the page can show both the
        // warning and whatever was found.
        warnings.emplace_back(kCaptureUnsupportedWarning);
    }
    auto targets = platform::list_capture_targets();
    // A failed listing is treated as an empty one, so it ends in the no-targets warning rather
    // than an error.
    return video_sources_from_targets(targets ? *targets : std::vector<platform::CaptureTarget>{}, warnings);
}

VideoSource portal_video_source(const std::optional<std::string>& last_chosen) {
    std::optional<std::string> note;
    // A missing or blank earlier choice gives no note, which to_json writes as null.
    if (last_chosen && !trim_white_space(*last_chosen).empty()) note = "Last chosen: " + lossy_utf8(*last_chosen);
    return {std::string(kPortalSourceId), std::string(kPortalSourceLabel), "portal", note, std::nullopt};
}

std::vector<VideoSource> portal_video_sources(const platform::PortalSupport& support,
                                              const std::optional<std::string>& last_chosen,
                                              std::vector<std::string>& warnings) {
    if (!support.available) {
        core::log::target("lorvek_lib::commands::record_windows")
            ->warn("No screen-share portal on the session bus: {}", support.detail);
        warnings.emplace_back(platform::kNoPortal);
        // The empty list also makes build_recording_sources add its nothing-discovered warning
        // after this one.
        return {};
    }
    return {portal_video_source(last_chosen)};
}

RecordingSources build_recording_sources(const audio::AudioInventory& inventory,
                                         const std::optional<std::string>& last_portal_choice) {
    RecordingSources s;
    s.session_type = platform::session_type_from_env();
    const bool wayland = s.session_type == "wayland";
    s.backend = std::string(wayland ? kPortalBackendId : kBackendId);
    if (!app::tools::ffmpeg_available("ffmpeg")) s.warnings.emplace_back(kFfmpegMissingWarning);
    // On Wayland the X server's windows show only X programs: the portal is the way to the screen.
    if (wayland) s.video_sources = portal_video_sources(platform::portal_capture_support(), last_portal_choice, s.warnings);
    else s.video_sources = list_windows_video_sources(s.warnings);
    // An empty function means no sound inventory was supplied; calling it would throw, so the
    // sound sources simply stay empty.
    if (inventory) s.audio_sources = inventory(s.warnings);
    // Windows are passed over: when only windows were found, both recommended video fields stay
    // unset and the page receives null for them.
    for (const auto& v : s.video_sources) {
        if (v.kind == "monitor" || v.kind == "portal") {
            s.recommended_video_source_kind = v.kind;
            s.recommended_video_source_id = v.id;
            break;
        }
    }
    // Recommends the default system sound first and the default input second, each only if the
    // inventory listed it. The identifiers must match the inventory's exactly.
    for (const char* id : {"win-loopback:default", "win-input:default"}) {
        if (std::any_of(s.audio_sources.begin(), s.audio_sources.end(), [&](const auto& a) { return a.id == id; }))
            s.recommended_audio_source_ids.emplace_back(id);
    }
    if (s.video_sources.empty()) s.warnings.emplace_back(kNothingDiscoveredWarning);
    return s;
}

Value to_json(const RecordingSources& s) {
    Value j;
    j["backend"] = s.backend;
    j["session_type"] = s.session_type;
    // Set before the loop so that an empty list still reaches the page as an array under its key.
    j["video_sources"] = Value::array();
    for (const auto& v : s.video_sources) {
        Value e;
        e["id"] = v.id;
        e["label"] = v.label;
        e["kind"] = v.kind;
        e["note"] = optional_text(v.note);
        e["app"] = optional_text(v.app);
        j["video_sources"].push_back(std::move(e));
    }
    j["audio_sources"] = Value::array();
    for (const auto& a : s.audio_sources) {
        Value e;
        e["id"] = a.id;
        e["label"] = a.label;
        e["is_default"] = a.is_default;
        e["kind"] = a.kind;
        j["audio_sources"].push_back(std::move(e));
    }
    j["supports_region_picker"] = s.supports_region_picker;
    j["warnings"] = s.warnings;
    j["recommended_video_source_kind"] = optional_text(s.recommended_video_source_kind);
    j["recommended_video_source_id"] = optional_text(s.recommended_video_source_id);
    j["recommended_audio_source_ids"] = s.recommended_audio_source_ids;
    return j;
}

Value get_recording_sources(ipc::App& app) {
    // The portal's earlier choice comes from the saved grant; without a grant the source is listed
    // with no note.
    std::optional<std::string> last_choice;
    if (auto grant = app::portal_grant_for(app::settings_snapshot(app.state<app::SettingsState>()), kPortalSourceId))
        last_choice = grant->chosen;
    return to_json(build_recording_sources(app.state<audio::AudioSourceInventory>().list, last_choice));
}

}  // namespace lorvek::commands::capture
