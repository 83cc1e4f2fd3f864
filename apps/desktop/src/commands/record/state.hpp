// The one recorder of the program: its slots (each behind its own lock), the notice lists its threads
// write into, the marks of a start or stop under way, the liveness check and the status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app.hpp"
#include "commands/recordings/live_recording.hpp"
#include "commands/capture/h264_encoder.hpp"
#include "commands/capture/record_windows.hpp"
#include "commands/tools/recorder_notices.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace lorvek::commands::record {

using MonoInstant = std::chrono::steady_clock::time_point;
template <class T>
using Slot = core::Guarded<std::optional<T>>;

// Whether a start or a stop is under way. A start runs only when neither is; the exit waits for both.
struct Lifecycle {
    std::mutex mutex;
    std::condition_variable changed;
    int starting = 0;  // 0 or 1: one start at a time
    int stopping = 0;
};

// Holds one count of a Lifecycle (taken by the caller under its mutex) and gives it back, waking
// the waiters, however the start or stop ends.
class LifecycleMark {
public:
    LifecycleMark() = default;
    LifecycleMark(const LifecycleMark&) = delete;
    LifecycleMark& operator=(const LifecycleMark&) = delete;
    ~LifecycleMark();
    // Call with the mutex held, after raising the counter.
    void hold(Lifecycle& lifecycle, int Lifecycle::*counter) {
        lifecycle_ = &lifecycle;
        counter_ = counter;
    }

private:
    Lifecycle* lifecycle_ = nullptr;
    int Lifecycle::*counter_ = nullptr;
};

struct RecorderState : LiveRecording {
    tools::NoticeSinks sinks;  // the notice ring and the audio warnings, shared with every recorder
    Slot<capture::WindowsRecorder> windows_session;
    Slot<std::string> capture_path;
    Slot<std::string> session_dir;
    Slot<MonoInstant> started_at;
    Slot<std::string> started_at_iso;
    Slot<std::string> backend;
    Slot<std::string> output_dir;
    Slot<std::string> exit_reason;
    Slot<capture::EncoderInfo> encoder;
    core::Guarded<bool> buffer_mode_active;
    core::Guarded<bool> first_bytes_logged;
    Lifecycle lifecycle;

    std::expected<std::string, std::string> root() override;
    std::expected<bool, std::string> running() override;
    std::expected<bool, std::string> recorder_held() override;
    bool stopping() override;
    std::expected<std::optional<std::string>, std::string> folder() override;
    std::expected<std::optional<std::string>, std::string> capture() override;
};

struct RecordingStatus {
    bool recording = false;
    std::optional<std::string> file_path;
    std::optional<std::string> session_dir;
    std::uint64_t segment_count = 0;
    bool segmented = false;
    std::optional<double> duration_secs;
    std::optional<std::uint64_t> output_bytes;
    std::optional<std::string> backend;
    std::optional<std::string> exit_reason;
    std::optional<std::string> kept_previous;
    std::optional<capture::EncoderInfo> encoder;
    std::vector<std::string> audio_notices;
};
void to_json(core::json::Value& j, const RecordingStatus& s);

std::expected<std::optional<std::string>, std::string> current_session_dir(RecorderState& state);
std::expected<std::optional<std::string>, std::string> current_backend(RecorderState& state);
// The root the last start used, else the default one.
std::expected<std::string, std::string> resolve_output_dir(RecorderState& state);

// The notice lines that best explain a failure: the two newest with "error", "failed" or "fatal",
// else the two newest; older first, joined by a space. A full disk is the cause whatever came after
// it (the capture and ffmpeg fail in turn once nothing can be written), so when any line says so the
// summary starts with kDiskFull.
std::string recent_failure_summary(RecorderState& state);
inline constexpr std::string_view kDiskFull = "The disk that holds the recordings is full.";

// The session's newest media file, else the stored capture path.
std::expected<std::optional<std::string>, std::string> resolve_capture_file(RecorderState& state,
                                                                          const std::optional<std::string>& session_dir);

// True while a recorder runs. A recorder found ended is recorded once: its reason, the
// "recorder_died" event, the resolved capture file; the session slot is emptied.
std::expected<bool, std::string> watch_recorder(RecorderState& state);

std::expected<RecordingStatus, std::string> build_recording_status(bool recording, const std::optional<std::string>& file_path,
                                                                   const std::optional<std::string>& session_dir,
                                                                   std::optional<double> duration,
                                                                   const std::optional<std::string>& backend,
                                                                   const std::optional<std::string>& exit_reason);

// The command.
std::expected<RecordingStatus, std::string> get_recording_status(ipc::App& app);
std::expected<RecordingStatus, std::string> recording_status(RecorderState& state);

}  // namespace lorvek::commands::record
