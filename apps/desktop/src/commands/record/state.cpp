/*
 * Answers two questions about the program's recorder: is it still running, and what should a
 * status say. watch_recorder asks the held recorder whether it has ended; if so, it writes down
 * why, empties the session slot and updates the slots that depended on it. recording_status runs
 * that check first, then reads the slots one after another, each locked only for its own read, and
 * adds what the disk shows. The RecorderState overrides at the end pass through to the same
 * functions and slots, so other code sees the same answers.
 */
#include "commands/record/state.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "commands/tools/media_tools.hpp"
#include "commands/capture/recording_config.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/timeline.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

using core::json::Value;

namespace {
// How the system words a write that found no room (ENOSPC, EDQUOT), in ffmpeg's lines and our own.
constexpr std::string_view kNoSpaceText = "No space left on device";
constexpr std::string_view kQuotaText = "Disk quota exceeded";
}  // namespace

// Two kinds of absence reach the reader: file_path, session_dir, duration_secs and backend are
// present as null, while output_bytes, exit_reason, kept_previous, encoder and an empty
// audio_notices leave their key out.
void to_json(Value& j, const RecordingStatus& s) {
    j = Value::object();
    j["recording"] = s.recording;
    j["file_path"] = s.file_path ? Value(*s.file_path) : Value();
    j["session_dir"] = s.session_dir ? Value(*s.session_dir) : Value();
    j["segment_count"] = s.segment_count;
    j["segmented"] = s.segmented;
    // JSON has no NaN or infinity, so such a length is sent as null.
    j["duration_secs"] = s.duration_secs && std::isfinite(*s.duration_secs) ? Value(*s.duration_secs) : Value();
    if (s.output_bytes) j["output_bytes"] = *s.output_bytes;
    j["backend"] = s.backend ? Value(*s.backend) : Value();
    if (s.exit_reason) j["exit_reason"] = *s.exit_reason;
    if (s.kept_previous) j["kept_previous"] = *s.kept_previous;
    if (s.encoder) j["encoder"] = capture::to_json(*s.encoder);
    if (!s.audio_notices.empty()) j["audio_notices"] = s.audio_notices;
}

// A mark that was never given to hold() does nothing. The count drops under the mutex, so a waiter
// cannot test its condition, miss the change and then sleep through the wake; the wake comes after
// the unlock, so the woken thread does not run straight into a held mutex. The Lifecycle must
// outlive the mark.
LifecycleMark::~LifecycleMark() {
    if (!lifecycle_) return;
    {
        std::lock_guard lock(lifecycle_->mutex);
        --(lifecycle_->*counter_);
    }
    lifecycle_->changed.notify_all();
}

std::expected<std::optional<std::string>, std::string> current_session_dir(RecorderState& state) {
    return state.session_dir.snapshot();
}

std::expected<std::optional<std::string>, std::string> current_backend(RecorderState& state) {
    return state.backend.snapshot();
}

std::expected<std::string, std::string> resolve_output_dir(RecorderState& state) {
    // The default is worked out only when the slot is empty, and it is not stored there.
    return state.output_dir.with([](std::optional<std::string>& dir) { return dir ? *dir : capture::default_output_dir(); });
}

// Walks the ring from its newest line back. With "Error A", "frame 10", "write failed", "fatal B",
// oldest first, it keeps "fatal B" then "write failed" and returns "write failed fatal B".
std::string recent_failure_summary(RecorderState& state) {
    auto summary = state.sinks.notices->with([](std::deque<std::string>& ring) {
        std::vector<std::string> kept;
        for (auto it = ring.rbegin(); it != ring.rend() && kept.size() < 2; ++it) {
            // Only the comparison uses the lowered copy, so "Error" matches and the line keeps its
            // own spelling in the summary.
            const std::string lower = core::unicode::to_lower_full(*it);
            if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
                lower.find("fatal") != std::string::npos)
                kept.push_back(*it);
        }
        if (kept.empty())
            for (auto it = ring.rbegin(); it != ring.rend() && kept.size() < 2; ++it) kept.push_back(*it);
        std::string text;
        // Searches the whole ring, not just the kept lines: two later failures would push the disk
        // line out of kept.
        const bool disk_full = std::any_of(ring.begin(), ring.end(), [](const std::string& line) {
            return line.find(kNoSpaceText) != std::string::npos || line.find(kQuotaText) != std::string::npos;
        });
        if (disk_full) text = kDiskFull;
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) text += (text.empty() ? "" : " ") + *it;
        return text;
    });
    // An empty ring and a lock that fails both give an empty text, which callers take as no
    // explanation.
    return summary ? *summary : std::string();
}

// A folder that cannot be listed is an error; only a missing session or a folder without media
// falls back to the stored path.
std::expected<std::optional<std::string>, std::string> resolve_capture_file(RecorderState& state,
                                                                          const std::optional<std::string>& session_dir) {
    if (session_dir) {
        auto media = list_session_media(*session_dir);
        if (!media) return std::unexpected(media.error());
        if (!media->empty()) return std::optional<std::string>(media->front().path);
    }
    return state.capture_path.snapshot();
}

// The session lock is held to the end, so of two callers that meet an ended recorder only one
// records it; the other finds the slot empty. The other slots and the names lock are taken inside
// it, so code holding one of those must not ask for the session lock.
std::expected<bool, std::string> watch_recorder(RecorderState& state) {
    auto session = state.windows_session.lock();
    if (!session) return std::unexpected(session.error());
    auto& slot = **session;
    if (!slot) return false;
    auto exited = slot->check_exit();
    if (!exited) return true;

    const std::string status_text = tools::exit_code_text(*exited);
    const std::string summary = recent_failure_summary(state);
    const std::string reason = summary.empty() ? fmt::format("The recorder stopped on its own ({}).", status_text)
                                               : fmt::format("The recorder stopped on its own ({}): {}", status_text, summary);
    Value detail = Value::object();
    detail["reason"] = reason;
    detail["status"] = status_text;
    append_timeline_event("recorder_died", detail);
    (void)state.exit_reason.with([&](std::optional<std::string>& r) { r = reason; });
    slot.reset();  // released without the stop sequence: ffmpeg has ended already

    // Without a start time, a later status does not go on counting. The session folder and backend
    // stay, so it can still name the session.
    if (auto cleared = state.started_at.with([](std::optional<MonoInstant>& t) { t.reset(); }); !cleared)
        return std::unexpected(cleared.error());
    auto dir = current_session_dir(state);
    if (!dir) return std::unexpected(dir.error());
    auto file = resolve_capture_file(state, *dir);
    if (!file) return std::unexpected(file.error());
    if (auto stored = state.capture_path.with([&](std::optional<std::string>& p) { p = *file; }); !stored)
        return std::unexpected(stored.error());
    // The folder is nobody's capture target any more. The capture is not finished here: the
    // released recorder's writer may still be putting its last bytes down, which a copy made now
    // would drop. The next start of the program finishes it.
    {
        // The guard needs its name: an unnamed one would unlock before the folder is cleared.
        auto names_held = state.files().lock_names();
        state.files().set_recording_folder(std::nullopt);
    }
    return false;
}

// Only the segment count and file size come from the disk. The encoder, audio notices and other
// fields not set here keep their defaults for the caller to fill.
std::expected<RecordingStatus, std::string> build_recording_status(bool recording, const std::optional<std::string>& file_path,
                                                                   const std::optional<std::string>& session_dir,
                                                                   std::optional<double> duration,
                                                                   const std::optional<std::string>& backend,
                                                                   const std::optional<std::string>& exit_reason) {
    RecordingStatus s;
    auto count = count_session_media(session_dir ? std::optional<std::filesystem::path>(*session_dir) : std::nullopt);
    if (!count) return std::unexpected(count.error());
    s.recording = recording;
    s.file_path = file_path;
    s.session_dir = session_dir;
    s.segment_count = *count;
    s.duration_secs = duration;
    s.output_bytes = regular_file_size(file_path ? std::optional<std::filesystem::path>(*file_path) : std::nullopt);
    s.backend = backend;
    s.exit_reason = exit_reason;
    return s;
}

std::expected<RecordingStatus, std::string> recording_status(RecorderState& state) {
    // Must come before the reads below, since it may change the start time, capture path and exit
    // reason they return.
    auto recording = watch_recorder(state);
    if (!recording) return std::unexpected(recording.error());
    auto duration = state.started_at.with([](std::optional<MonoInstant>& t) { return elapsed_secs(t); });
    if (!duration) return std::unexpected(duration.error());
    auto dir = current_session_dir(state);
    if (!dir) return std::unexpected(dir.error());
    auto backend = current_backend(state);
    if (!backend) return std::unexpected(backend.error());
    auto file = resolve_capture_file(state, *dir);
    if (!file) return std::unexpected(file.error());
    auto reason = state.exit_reason.snapshot();
    if (!reason) return std::unexpected(reason.error());
    auto status = build_recording_status(*recording, *file, *dir, *duration, *backend, *reason);
    if (!status) return std::unexpected(status.error());
    if (*recording) {
        auto encoder = state.encoder.snapshot();
        if (!encoder) return std::unexpected(encoder.error());
        status->encoder = *encoder;
        if (status->output_bytes && *status->output_bytes > 0) {
            (void)state.first_bytes_logged.with([&](bool& logged) {
                // Test and set share one locked step, so two status calls at once log one event.
                // Its size is what this call saw, not the size of the first write.
                if (logged) return;
                logged = true;
                Value detail = Value::object();
                detail["bytes"] = *status->output_bytes;
                detail["path"] = status->file_path ? Value(*status->file_path) : Value();
                append_timeline_event("first_bytes", detail);
            });
        }
    }
    auto notices = state.sinks.audio_notices->snapshot();
    if (!notices) return std::unexpected(notices.error());
    status->audio_notices = std::move(*notices);
    return status;
}

std::expected<std::string, std::string> RecorderState::root() { return resolve_output_dir(*this); }
// Not a plain read: this may be the call that records the recorder's end.
std::expected<bool, std::string> RecorderState::running() { return watch_recorder(*this); }
// Looks only at the slot, so it stays true for an ended recorder until watch_recorder or a stop
// empties it.
std::expected<bool, std::string> RecorderState::recorder_held() {
    auto held = windows_session.lock();
    if (!held) return std::unexpected(held.error());
    return (*held)->has_value();
}
bool RecorderState::stopping() {
    std::lock_guard lock(lifecycle.mutex);
    return lifecycle.stopping > 0;
}
std::expected<std::optional<std::string>, std::string> RecorderState::folder() { return session_dir.snapshot(); }
std::expected<std::optional<std::string>, std::string> RecorderState::capture() { return capture_path.snapshot(); }

std::expected<RecordingStatus, std::string> get_recording_status(ipc::App& app) {
    return recording_status(app.state<RecorderState>());
}

}  // namespace lorvek::commands::record
