// The recorder's life: the start (session folder or buffer folder, the recorder on its own pool,
// the slots, the first sidecar), the one stop sequence (teardown, capture file, final sidecar) and
// the stop at exit. At most one start runs, never beside a recorder or a stop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/capture/record_windows.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kAlreadyRecording = "Already recording";
inline constexpr std::string_view kNotRecording = "Not recording";
// A stop whose recorder put no picture in the file: nothing was saved, and the stop says so.
inline constexpr std::string_view kNothingRecorded = "Nothing was recorded: no picture reached the capture file before the recording stopped.";
inline constexpr std::string_view kStillStopping =
    "The previous recording is still being stopped. Try again in a moment.";

// How long a start waits for a stop under way before it gives up.
inline constexpr std::chrono::seconds kStartWaitsForStop{30};

// ROOT/recording_STAMP (local time), with "_2", "_3" … when that name is taken. Error: the system's text.
std::expected<std::filesystem::path, std::string> create_session_dir(const std::filesystem::path& root);
// ROOT/buffer. Error: "Failed to create buffer dir {}: {}".
std::expected<std::filesystem::path, std::string> ensure_buffer_dir(const std::filesystem::path& root);
// Deletes "segments.ffconcat" and the media files directly in `dir`; errors are ignored.
void clear_buffer_dir(const std::filesystem::path& dir);

// The start body. `grants` holds the picked folders a root may be; `options` carries the audio
// starter when sound is captured; `on_portal_grant` hears what the screen-share portal granted.
core::runtime::Task<std::expected<RecordingStatus, std::string>> start_recorder(RecorderState& state,
                                                                              const app::PathGrants& grants,
                                                                              std::optional<capture::RecordingConfig> config,
                                                                              audio::RecorderStartOptions options = {},
                                                                              std::function<void(const platform::PortalGrant&)> on_portal_grant = {});
// The command: the start body with the App's RecorderStartOptions (the audio capture's starter; one
// without a starter records without sound). An App without that record starts nothing.
core::runtime::Task<std::expected<RecordingStatus, std::string>> start_recording(ipc::App& app,
                                                                               std::optional<capture::RecordingConfig> config);

// The teardown the stop runs; tests put their own in.
using Teardown = std::function<core::runtime::Task<std::expected<void, std::string>>(capture::WindowsRecorder)>;

RecordingMeta final_sidecar_base(const std::optional<RecordingMeta>& meta);

struct StopOptions {
    // When the stopped capture is finished: in the background (a command's stop), before the stop
    // answers (the stop at exit), or not at all (the bench that measures what finishing costs a stop).
    enum class Finish { later, now, never } finish = Finish::later;
};

// The stop sequence. A teardown that fails still ends ffmpeg, the final sidecar and
// "recording_stopped" are still written, and then its error is the answer.
core::runtime::Task<std::expected<RecordingStatus, std::string>> stop_recorder(RecorderState& state,
                                                                             Teardown teardown = {},
                                                                             StopOptions options = {});
core::runtime::Task<std::expected<RecordingStatus, std::string>> stop_recording(ipc::App& app);

// At exit, on the main thread: waits (up to `limit`) for a start or stop under way, then stops a
// running recording with the full stop sequence. Never fails; outcomes go to the log.
void stop_recording_on_exit(RecorderState& state, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace lorvek::commands::record
