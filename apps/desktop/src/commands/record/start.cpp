#include "commands/record/lifecycle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "app/clock.hpp"
#include "app/settings.hpp"
#include "app/windows.hpp"
#include "commands/capture/capture_sources.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/recordings/recordings_root.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/set_aside.hpp"
#include "commands/recordings/timeline.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::json::Value;

namespace {

auto logger() { return core::log::target(kRecordTarget); }

enum class Gate { go, busy, stopping };

// One locked step: no start or stop under way and no recorder running, then this start is marked.
std::expected<Gate, std::string> try_enter(RecorderState& state, LifecycleMark& mark) {
    std::lock_guard lock(state.lifecycle.mutex);
    if (state.lifecycle.starting) return Gate::busy;
    if (state.lifecycle.stopping > 0) return Gate::stopping;
    auto running = watch_recorder(state);
    if (!running) return std::unexpected(running.error());
    if (*running) return Gate::busy;
    ++state.lifecycle.starting;
    mark.hold(state.lifecycle, &Lifecycle::starting);
    return Gate::go;
}

// A start claims its folder for the recorder before anything at the capture's name changes; until
// the recorder runs, a start that gives up hands it back to the finishes.
struct RecordingFolderClaim {
    bool kept = false;
    CaptureFiles& files;
    void claim(const fs::path& folder) { files.set_recording_folder(folder); }
    explicit RecordingFolderClaim(CaptureFiles& f) : files(f) {}
    RecordingFolderClaim(const RecordingFolderClaim&) = delete;
    RecordingFolderClaim& operator=(const RecordingFolderClaim&) = delete;
    ~RecordingFolderClaim() {
        if (kept) return;
        auto names_held = files.lock_names();
        files.set_recording_folder(std::nullopt);
    }
};

template <class T>
std::expected<void, std::string> store(Slot<T>& slot, T value) {
    return slot.with([&](std::optional<T>& s) { s = std::move(value); });
}

}  // namespace

std::expected<fs::path, std::string> create_session_dir(const fs::path& root) {
    const std::string stamp = core::time_text::local_strftime(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    auto made = create_unique_folder(root / ("recording_" + stamp));
    if (!made) {
        // The system's text alone, as for the root.
        const auto& e = made.error();
        const auto colon = e.rfind(": ");
        return std::unexpected(colon == std::string::npos ? e : e.substr(colon + 2));
    }
    return *made;
}

std::expected<fs::path, std::string> ensure_buffer_dir(const fs::path& root) {
    const fs::path dir = root / "buffer";
    // Made and opened with no link on the way: a link planted at the name (a shared or writable
    // root) is refused, never followed to clear or fill the folder it points to.
    if (auto made = core::io::make_directories_no_links(dir); !made)
        return std::unexpected(fmt::format("Failed to create buffer dir {}: {}", path_text(dir), folder_error_text(made.error())));
    return dir;
}

void clear_buffer_dir(const fs::path& dir) {
    auto entries = core::io::list_directory_no_links(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        const fs::path p = dir / e.name;
        if (e.kind == core::io::Kind::directory) continue;
        // A link goes itself, never what it points to.
        if (e.name == "segments.ffconcat" || is_media_file(p)) (void)core::io::remove_file_no_links(p);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<RecordingStatus, std::string>> start_recorder(RecorderState& state,
                                                                              const app::PathGrants& grants,
                                                                              std::optional<capture::RecordingConfig> given,
                                                                              audio::RecorderStartOptions options,
                                                                              std::function<void(const platform::PortalGrant&)> on_portal_grant) {
    using Result = std::expected<RecordingStatus, std::string>;
    // Single recorder: wait out a stop under way (bounded), refuse beside a start or a recorder.
    LifecycleMark mark;
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + kStartWaitsForStop;
        for (;;) {
            auto gate = try_enter(state, mark);
            if (!gate) co_return Result(std::unexpected(gate.error()));
            if (*gate == Gate::go) break;
            if (*gate == Gate::busy) co_return Result(std::unexpected(std::string(kAlreadyRecording)));
            if (std::chrono::steady_clock::now() >= deadline) co_return Result(std::unexpected(std::string(kStillStopping)));
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // Configuration, root, session folder.
    capture::RecordingConfig config = given ? std::move(*given) : capture::default_recording_config();
    if (auto ok = capture::check_recording_values(config); !ok) co_return Result(std::unexpected(ok.error()));
    const std::string root_text = capture::output_dir_of(config);
    if (auto ok = check_recordings_root(grants, root_text); !ok) co_return Result(std::unexpected(ok.error()));
    if (auto made = ensure_recordings_root(fs::path(root_text)); !made) co_return Result(std::unexpected(made.error()));
    // The root the user chose may be reached through links; beneath it none is followed, so every
    // path below is built on its canonical form.
    auto canonical = canonical_recordings_root(fs::path(root_text));
    if (!canonical) co_return Result(std::unexpected(canonical.error()));
    const fs::path root = std::move(*canonical);
    // Recordings cut off by a kill never got their end: complete them from what their files hold, and
    // finish their captures as their stop would have.
    for (const auto& folder : complete_cut_off_sidecars(root, [](const fs::path& p) { return tools::probe_duration_seconds(path_text(p)); })) {
        logger()->info("Completed the cut-off recording in {}", path_text(folder));
        if (!is_stream_marked(folder)) finish_capture_later(state.shared_files(), folder / "capture.mp4");
    }
    std::optional<std::string> kept_previous;
    fs::path session;
    RecordingFolderClaim claim(state.files());
    if (config.buffer_mode) {
        auto buffer = ensure_buffer_dir(root);
        if (!buffer) co_return Result(std::unexpected(buffer.error()));
        // The old capture leaves the buffer folder, and a finish of it still copying can no longer
        // put its copy there, in one step: the new recording then writes a file of its own. The
        // start never waits for that finish.
        std::expected<std::optional<fs::path>, std::string> kept;
        {
            auto names_held = state.files().lock_names();
            claim.claim(*buffer);
            kept = set_aside_previous_capture(*buffer, root);
            if (kept) clear_buffer_dir(*buffer);
        }
        if (!kept) co_return Result(std::unexpected(fmt::format("Could not keep the previous recording: {}", kept.error())));
        if (*kept) {
            // A capture still streamed live keeps its fragments until the stream is given up.
            if (!is_stream_marked((*kept)->parent_path())) spawn_remux_kept_capture(state.shared_files(), **kept);
            kept_previous = path_text(**kept);
        }
        session = *buffer;
    } else {
        auto dir = create_session_dir(root);
        if (!dir) co_return Result(std::unexpected(dir.error()));
        {
            auto names_held = state.files().lock_names();
            claim.claim(*dir);
        }
        session = *dir;
    }
    const fs::path capture = session / "capture.mp4";
    const std::string capture_text = path_text(capture);
    const std::string session_text = path_text(session);

    // Mode first (save_buffer looks at it), then fresh notice lists.
    if (auto r = state.buffer_mode_active.with([&](bool& b) { b = config.buffer_mode; }); !r)
        co_return Result(std::unexpected(r.error()));
    if (auto r = state.sinks.notices->with([](std::deque<std::string>& ring) { ring.clear(); }); !r)
        co_return Result(std::unexpected(r.error()));
    if (auto r = state.exit_reason.with([](std::optional<std::string>& s) { s.reset(); }); !r)
        co_return Result(std::unexpected(r.error()));
    if (auto r = state.sinks.audio_notices->with([](std::vector<std::string>& list) { list.clear(); }); !r)
        co_return Result(std::unexpected(r.error()));

    // The recorder itself, on the recorder's own pool.
    std::optional<capture::WindowsRecorder> recorder;
    std::string job_failure;
    try {
        auto started = co_await capture::run_windows_start_job(config, capture, state.sinks, std::move(options));
        if (!started) co_return Result(std::unexpected(started.error()));
        recorder.emplace(std::move(*started));
    } catch (const std::exception& e) {
        job_failure = e.what();
    }
    if (!recorder) co_return Result(std::unexpected(job_failure.empty() ? std::string("the recorder start job failed") : job_failure));

    // The slots, one at a time.
    const capture::EncoderInfo encoder = recorder->encoder;
    if (recorder->portal_grant && on_portal_grant) on_portal_grant(*recorder->portal_grant);
    auto release = [&](std::string error) {
        // Nobody will stop this recorder: end its ffmpeg rather than leave it recording.
        if (recorder->child) recorder->child->kill();
        recorder.reset();
        return Result(std::unexpected(std::move(error)));
    };
    if (auto r = store(state.encoder, encoder); !r) co_return release(r.error());
    // The recording starts where its file's time 0 is: the first picture's time when the recorder
    // knows it (it was taken before ffmpeg started), else now. Both clocks are read together and
    // stepped back by the same amount, so the sidecar's wall and monotonic starts agree.
    const auto mono_read = std::chrono::steady_clock::now();
    const auto wall_read = std::chrono::system_clock::now();
    const std::uint64_t mono_ms_read = app::mono_ms_since_basis();
    std::chrono::microseconds before(0);
    if (const std::int64_t origin = recorder->picture_origin_us(); origin > 0) {
        const auto read_us = std::chrono::duration_cast<std::chrono::microseconds>(mono_read.time_since_epoch()).count();
        before = std::chrono::microseconds(std::max<std::int64_t>(read_us - origin, 0));
    }
    const auto mono_now = mono_read - before;
    const auto wall_now = wall_read - std::chrono::duration_cast<std::chrono::system_clock::duration>(before);
    const auto before_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(before).count());
    const std::uint64_t mono_ms = mono_ms_read > before_ms ? mono_ms_read - before_ms : 0;
    const std::string started_iso = core::time_text::utc_rfc3339_text(wall_now);
    if (auto r = state.windows_session.with([&](std::optional<capture::WindowsRecorder>& slot) { slot.emplace(std::move(*recorder)); }); !r)
        co_return release(r.error());
    recorder.reset();
    claim.kept = true;  // the recorder runs: its stop, or its end, hands the folder back
    if (auto r = store(state.capture_path, capture_text); !r) co_return Result(std::unexpected(r.error()));
    if (auto r = store(state.session_dir, session_text); !r) co_return Result(std::unexpected(r.error()));
    if (auto r = store(state.started_at, mono_now); !r) co_return Result(std::unexpected(r.error()));
    if (auto r = store(state.started_at_iso, started_iso); !r) co_return Result(std::unexpected(r.error()));
    if (auto r = store(state.backend, std::string(capture::kBackendId)); !r) co_return Result(std::unexpected(r.error()));
    if (auto r = store(state.output_dir, path_text(root)); !r) co_return Result(std::unexpected(r.error()));

    // First sidecar, first-bytes mark, timeline.
    RecordingMeta meta;
    meta.started_at_iso = started_iso;
    meta.backend = std::string(capture::kBackendId);
    meta.started_at_mono_ms = mono_ms;
    meta.started_at_mono_basis = std::string(app::kMonoBasisName);
    if (auto w = write_sidecar(session, meta); !w) logger()->warn("Failed to write initial recording sidecar: {}", w.error());
    (void)state.first_bytes_logged.with([](bool& b) { b = false; });
    Value detail = Value::object();
    detail["backend"] = capture::kBackendId;
    detail["path"] = capture_text;
    append_timeline_event("recording_started", detail);

    RecordingStatus status;
    status.recording = true;
    status.file_path = capture_text;
    status.session_dir = session_text;
    status.duration_secs = 0.0;
    status.backend = std::string(capture::kBackendId);
    status.kept_previous = kept_previous;
    status.encoder = encoder;
    co_return Result(std::move(status));
}

core::runtime::Task<std::expected<RecordingStatus, std::string>> start_recording(ipc::App& app,
                                                                               std::optional<capture::RecordingConfig> config) {
    const auto& options = app.state<audio::RecorderStartOptions>();
    auto& settings = app.state<app::SettingsState>();
    std::function<void(const platform::PortalGrant&)> keep_grant;
    if (config && config->video_source_kind == capture::VideoSourceKind::portal) {
        // The kept grant lets this start skip the desktop's dialog; each start's new grant replaces it.
        // One portal source: whatever id the page sent, the grant is kept under its one name.
        const std::string source(capture::kPortalSourceId);
        if (auto kept = app::portal_grant_for(app::settings_snapshot(settings), source))
            config->portal_restore_token = kept->restore_token;
        // The chooser opens over the program's own window, where the desktop can tell which it is.
        config->portal_parent_window = app::window_portal_handle(app, "main");
        keep_grant = [&settings, source](const platform::PortalGrant& g) {
            auto stored = app::store_portal_grant(settings, {source, g.restore_token.value_or(""), g.chosen});
            if (!stored) logger()->warn("Could not keep the screen-share grant: {}", stored.error());
        };
    } else if (config) {
        config->portal_restore_token.reset();
        config->portal_parent_window.clear();
    }
    co_return co_await start_recorder(app.state<RecorderState>(), app.state<app::PathGrants>(), std::move(config),
                                      options, std::move(keep_grant));
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::record
