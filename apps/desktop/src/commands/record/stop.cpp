#include <algorithm>
#include <fmt/format.h>

#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/timeline.hpp"
#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/recorder_pool.hpp"
#include "core/time_text.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

auto logger() { return core::log::target(kRecordTarget); }

// Whether the capture holds a picture: a media box, not only the header ffmpeg writes before any.
bool holds_media(const std::optional<std::string>& file) {
    if (!file) return false;
    auto boxes = capture::list_top_level_boxes(*file);
    return boxes && std::find(boxes->begin(), boxes->end(), "mdat") != boxes->end();
}

}  // namespace

RecordingMeta final_sidecar_base(const std::optional<RecordingMeta>& meta) {
    RecordingMeta base;
    if (!meta) return base;
    base.clips_saved = meta->clips_saved;
    base.stream_video_id = meta->stream_video_id;
    base.stream_session_id = meta->stream_session_id;
    base.stream_file_name = meta->stream_file_name;
    base.started_at_mono_ms = meta->started_at_mono_ms;
    base.started_at_mono_basis = meta->started_at_mono_basis;
    return base;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<RecordingStatus, std::string>> stop_recorder(RecorderState& state, Teardown teardown,
                                                                             StopOptions options) {
    using Result = std::expected<RecordingStatus, std::string>;
    auto fail = [](std::string e) { return Result(std::unexpected(std::move(e))); };

    // Buffer mode ends with the stop's request.
    if (auto r = state.buffer_mode_active.with([](bool& b) { b = false; }); !r) co_return fail(r.error());
    append_timeline_event("recording_stop_requested", Value::object());

    // Taking the recorder out decides which stop owns the teardown; the same locked step marks
    // the stop as under way, so no start slips in before it has finished.
    std::optional<capture::WindowsRecorder> recorder;
    LifecycleMark mark;
    {
        std::lock_guard lock(state.lifecycle.mutex);
        auto taken = state.windows_session.with([&](std::optional<capture::WindowsRecorder>& slot) {
            if (!slot) return;
            recorder.emplace(std::move(*slot));
            slot.reset();
        });
        if (!taken) co_return fail(taken.error());
        if (!recorder) co_return fail(std::string(kNotRecording));
        ++state.lifecycle.stopping;
        mark.hold(state.lifecycle, &Lifecycle::stopping);
    }

    // The teardown. Should it fail, ffmpeg is still ended here and the stop still finishes the
    // session before it reports the failure.
    std::optional<std::string> teardown_error;
    std::shared_ptr<capture::PumpStats> picture;  // the span of the picture the pump handed over
    {
        // A hold on ffmpeg that outlasts its Child, which the teardown takes: a failed teardown can
        // still end it.
        std::optional<core::ProcessHold> ffmpeg;
        if (recorder->child) ffmpeg.emplace(*recorder->child);
        picture = recorder->pump_stats;
        capture::WindowsRecorder owned(std::move(*recorder));
        recorder.reset();
        try {
            // One named task awaited on its own: GCC 12 mishandles co_await inside a conditional.
            auto work = teardown ? teardown(std::move(owned)) : capture::stop_windows_recorder(std::move(owned));
            std::expected<void, std::string> done = co_await std::move(work);
            if (!done) teardown_error = std::move(done.error());
        } catch (const std::exception& e) {
            teardown_error = std::string(e.what());
        }
        if (teardown_error) {
            logger()->warn("Stopping the recorder failed, ending ffmpeg: {}", *teardown_error);
            co_await core::runtime::run_on_recorder_pool([&ffmpeg] {
                if (ffmpeg) (void)ffmpeg->kill_and_wait(std::chrono::seconds(5));
                return 0;
            });
        }
    }

    // ffmpeg has ended: the session folder is nobody's capture target any more, so it may be finished.
    {
        auto names_held = state.files().lock_names();
        state.files().set_recording_folder(std::nullopt);
    }

    // The capture file, the stored path and the recording's times.
    auto backend = current_backend(state);
    if (!backend) co_return fail(backend.error());
    auto dir = current_session_dir(state);
    if (!dir) co_return fail(dir.error());
    auto file = resolve_capture_file(state, *dir);
    if (!file) co_return fail(file.error());
    if (auto r = state.capture_path.with([&](std::optional<std::string>& p) { p = *file; }); !r) co_return fail(r.error());
    auto duration = state.started_at.with([](std::optional<MonoInstant>& t) {
        auto d = elapsed_secs(t);
        t.reset();
        return d;
    });
    if (!duration) co_return fail(duration.error());
    // Where the pump kept the clock, the recording lasts exactly as long as its picture: from the
    // first picture to the end of the last frame, whatever the teardown took after.
    auto ended_at = std::chrono::system_clock::now();
    if (picture && *duration && picture->reached_stop.load() && picture->origin_us.load() > 0 &&
        picture->end_us.load() > picture->origin_us.load()) {
        const std::int64_t end_us = picture->end_us.load();
        *duration = static_cast<double>(end_us - picture->origin_us.load()) / 1e6;
        const auto now_us = capture::steady_now_us();
        if (now_us > end_us) ended_at -= std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(now_us - end_us));
    }
    auto started_iso = state.started_at_iso.with([](std::optional<std::string>& s) {
        auto taken = std::move(s);
        s.reset();
        return taken;
    });
    if (!started_iso) co_return fail(started_iso.error());

    // The final sidecar, a read-modify-write under the sidecar lock. Its length is the
    // recording's own, from its start to here, as the status and the timeline give it.
    if (*dir && *started_iso) {
        const fs::path folder(**dir);
        auto count = count_session_media(folder);
        const std::uint64_t segments = count ? *count : 0;
        auto written = rewrite_sidecar(folder, [&](std::optional<RecordingMeta> current) {
            RecordingMeta meta = final_sidecar_base(current);
            meta.started_at_iso = **started_iso;
            meta.ended_at_iso = core::time_text::utc_rfc3339_text(ended_at);
            meta.duration_secs = *duration;
            meta.backend = *backend;
            meta.segment_count = segments;
            return std::optional<RecordingMeta>(std::move(meta));
        });
        if (!written) logger()->warn("Failed to finalize recording sidecar: {}", written.error());
    }

    // The timeline's record of the stop.
    const auto bytes = regular_file_size(*file ? std::optional<fs::path>(**file) : std::nullopt);
    Value detail = Value::object();
    detail["bytes"] = bytes ? Value(*bytes) : Value();
    detail["duration_secs"] = *duration ? Value(**duration) : Value();
    detail["path"] = *file ? Value(**file) : Value();
    append_timeline_event("recording_stopped", detail);

    // A recorder that ended before its first picture reached the file saved nothing: the stop says so
    // in words, with ffmpeg's own last words, instead of naming a file that holds no recording.
    if (!holds_media(*file)) {
        std::string why = teardown_error ? *teardown_error : recent_failure_summary(state);
        logger()->warn("The stopped recording holds no picture{}{}", why.empty() ? "" : ": ", why);
        co_return fail(why.empty() ? std::string(kNothingRecorded) : fmt::format("{} {}", kNothingRecorded, why));
    }

    // Nothing writes the capture any more: it is finished (rewritten with its length in its
    // header), in the background so the stop does not wait for the copy, unless the process is about
    // to end. A capture a live stream still sends keeps its bytes until that stream is done with it.
    if (*file && options.finish != StopOptions::Finish::never &&
        !is_stream_marked(*dir ? std::optional<fs::path>(**dir) : std::nullopt)) {
        const fs::path capture(**file);
        if (options.finish == StopOptions::Finish::later) {
            finish_capture_later(state.shared_files(), capture);
        } else {
            std::expected<FinishOutcome, std::string> finished;
            co_await core::runtime::run_on_recorder_pool([&finished, &capture, &files = state.files()] {
                finished = finish_capture_now(files, capture);
                return 0;
            });
            if (!finished) logger()->warn("Could not finish the capture {}: {}", path_text(capture), finished.error());
        }
    }

    // The finished recording's status.
    auto status = build_recording_status(false, *file, *dir, *duration, *backend, std::nullopt);
    if (teardown_error) co_return fail(*teardown_error);
    co_return status;
}

core::runtime::Task<std::expected<RecordingStatus, std::string>> stop_recording(ipc::App& app) {
    co_return co_await stop_recorder(app.state<RecorderState>());
}
#pragma GCC diagnostic pop

void stop_recording_on_exit(RecorderState& state, std::chrono::milliseconds limit) {
    {
        // A start or stop under way finishes first: the process never ends in the middle of one.
        std::unique_lock lock(state.lifecycle.mutex);
        state.lifecycle.changed.wait_for(lock, limit,
                                         [&] { return state.lifecycle.starting == 0 && state.lifecycle.stopping == 0; });
    }
    const bool recording = [&] {
        auto held = state.windows_session.lock();
        return held && (*held)->has_value();
    }();
    if (!recording) return;
    logger()->info("Stopping the recording before exit");
    std::expected<RecordingStatus, std::string> outcome;
    try {
        // The process ends next: the capture is finished before, not in the background.
        outcome = core::runtime::block_on(stop_recorder(state, {}, {StopOptions::Finish::now}));
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) logger()->warn("Stopping the recording on exit failed: {}", outcome.error());
    // A command's stop may have taken the recorder first: let it finish before the process ends.
    std::unique_lock lock(state.lifecycle.mutex);
    state.lifecycle.changed.wait_for(lock, limit, [&] { return state.lifecycle.stopping == 0; });
}

}  // namespace lorvek::commands::record
