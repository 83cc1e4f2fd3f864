// The overlay client: the player's overlay settings, and the lorvek-overlay child that is started on
// demand, fed one JSON frame per line on its standard input, restarted when it died, probed once for
// its view of the displays and stopped by closing its input.
#pragma once

#include "ipc/app.hpp"
#include "app/settings.hpp"
#include "core/child_process.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lorvek::commands::overlay {

inline constexpr std::string_view kOverlayProgram = "lorvek-overlay";
inline constexpr std::string_view kFontsFolder = "overlay-fonts";
inline constexpr std::string_view kNotAvailable = "The overlay is not available on this install";
inline constexpr std::string_view kStartedWithoutInput = "The overlay started without an input";
// A frame write waits at most this long for the overlay to drain its input; a pipe that stays full
// counts as a failed write, so the main thread is never held by a stuck overlay.
inline constexpr std::chrono::milliseconds kFrameWriteWait{250};
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
inline constexpr int kReapChecks = 20;
inline constexpr std::chrono::milliseconds kReapInterval{50};

// The record, its defaults and its JSON form belong to the settings store.
using OverlaySettings = app::OverlaySettings;

std::expected<void, std::string> validate_overlay_settings(const OverlaySettings& settings);

struct OverlayState {
    core::Guarded<std::unique_ptr<core::Child>> child;
    core::Guarded<std::optional<core::json::Value>> probe_cache;
};

// Where the overlay program and its fonts are looked for.
struct OverlayPlaces {
    std::optional<std::filesystem::path> exe_dir;       // the desktop program's folder
    std::optional<std::filesystem::path> resource_dir;  // the application's resource folder
};

// The places of this install: the running executable's folder, and the resource folder beside it.
OverlayPlaces installed_overlay_places();

// The overlay program when it exists as a file in the program's folder.
std::optional<std::filesystem::path> locate_overlay(const OverlayPlaces& places);
// The folder passed with --fonts, when there is one.
std::optional<std::filesystem::path> overlay_fonts_dir(const OverlayPlaces& places);

// The frame line without its "\n": compact JSON with every object's members in ascending byte order.
std::expected<std::string, std::string> frame_line(const core::json::Value& frame);

std::expected<void, std::string> render_overlay_frame(OverlayState& state, const OverlayPlaces& places,
                                                      const core::json::Value& frame);
void stop_overlay(OverlayState& state);
// Owns a stopped overlay: gives it about a second to end by itself, then kills it; always reaps it.
void reap_overlay_child(core::Child& child);
// Closes the overlay's input and leaves the rest to a reaper thread, so the caller never waits.
void hand_to_reaper(std::unique_ptr<core::Child> child);

// Whether a stored overlay process still runs.
bool overlay_running(OverlayState& state);
// The probe output, cached after its first success; null when it could not be had. Blocks up to the
// probe timeout, so callers run it off the main thread.
core::json::Value overlay_probe(OverlayState& state, const OverlayPlaces& places);
// The status record: available, running, probe, settings (the defaults when `settings` is absent).
core::json::Value overlay_status(OverlayState& state, const OverlayPlaces& places,
                                 const std::optional<OverlaySettings>& settings);

core::runtime::Task<std::expected<void, std::string>> overlay_render(ipc::App& app, core::json::Value frame);
void overlay_stop(ipc::App& app);
// Checks and stores the settings; switching the overlay off stops a running overlay.
std::expected<app::AppSettings, std::string> set_overlay_settings(ipc::App& app, OverlaySettings settings);
// Runs its probe (at most kProbeTimeout) on the blocking pool.
core::runtime::Task<std::expected<core::json::Value, std::string>> get_overlay_status(ipc::App& app);

}  // namespace lorvek::commands::overlay
