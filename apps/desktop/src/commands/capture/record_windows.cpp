#include "commands/capture/record_windows.hpp"

#include <fmt/format.h>

#include "app/tools.hpp"
#include "commands/capture/capture_args.hpp"
#include "commands/capture/ffmpeg_child.hpp"
#include "commands/capture/recorder_common.hpp"
#include "commands/capture/recording_target.hpp"
#include "commands/tools/media_tools.hpp"
#include "core/descriptors.hpp"
#include "core/recorder_pool.hpp"

namespace lorvek::commands::capture {

namespace fs = std::filesystem;
using platform::BgraFrame;
using platform::CaptureTarget;
using platform::CaptureTargetKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kGrabberLiveness = std::chrono::milliseconds(1500);
constexpr auto kFirstFrameLimit = std::chrono::seconds(5);
constexpr auto kGrabberStartLine = std::chrono::seconds(5);

std::string quoted_list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return s + "]";
}

}  // namespace

namespace {

// Asks the pump to end, without waiting for its next frame.
void stop_pump(WindowsRecorder& rec) {
    if (rec.pump_stop) rec.pump_stop->set();
    if (auto capturer = rec.pump_capturer.lock()) capturer->interrupt();
}

}  // namespace

WindowsRecorder::~WindowsRecorder() {
    stop_pump(*this);
    if (audio) set_all_flags(audio->stop_flags);
    for (auto* t : {&pump, &writer, &stderr_reader})
        if (*t && (*t)->joinable()) (*t)->detach();
}

std::optional<core::ExitStatus> WindowsRecorder::check_exit() {
    if (!child) return std::nullopt;
    return child->try_wait();
}

std::expected<WindowsRecorder, std::string> start_windows_recorder(const RecordingConfig& config,
                                                                   const fs::path& capture_path,
                                                                   const tools::NoticeSinks& sinks,
                                                                   const audio::RecorderStartOptions& options) {
    auto log = recorder_logger();
    // Said as it is: without descriptors nothing below can start, ffmpeg included.
    if (!core::descriptors::have_free(core::descriptors::kRecorderNeed)) return std::unexpected(out_of_descriptors());
    const fs::path ffmpeg = app::tools::resolve_tool_path("ffmpeg");
    if (auto failed = check_ffmpeg(ffmpeg)) return std::unexpected(*failed);

    auto [encoder, info] = choose_recording_encoder(config.encoder);

    audio::RecorderAudio audio;
    if (options.audio) audio = options.audio(config.audio_sources, sinks);
    if (!audio.feed_urls.empty())
        log->info("Audio feeds for {} source(s): {}", audio.feed_urls.size(), quoted_list(audio.feed_urls));
    // Until the recorder is handed over, a failure releases the sound without waiting.
    struct AudioGuard {
        audio::RecorderAudio* audio;
        ~AudioGuard() {
            if (audio) set_all_flags(audio->stop_flags);
        }
    } audio_guard{&audio};

    WindowsRecorder rec;
    rec.encoder = info;
    // The running child, its threads and the sound become the recorder's.
    auto hand_over = [&](SpawnedFfmpeg& s) {
        rec.child.emplace(std::move(s.child));
        rec.writer = std::move(s.writer);
        rec.stderr_reader = std::move(s.stderr_reader);
        audio_guard.audio = nullptr;
        if (!audio.feed_urls.empty() || audio.stop) rec.audio = std::move(audio);
        return std::expected<WindowsRecorder, std::string>(std::move(rec));
    };

    // ffmpeg's own grabber, for hardware encoders.
    if (is_hardware(encoder)) {
        if (auto source = grabber_source(config)) {
            auto args = build_x11grab_args(*source, config, encoder, audio.feed_urls);
            log->info("Spawning ffmpeg (x11grab, {}) with args: {}", ffmpeg_encoder_name(encoder), quoted_list(args));
            auto spawned = spawn_ffmpeg(ffmpeg, args, false, false, capture_path, sinks, audio.encoders);
            if (!spawned) {
                log->warn("x11grab ffmpeg did not spawn ({}); using the wgc pipe", spawned.error());
            } else {
                std::this_thread::sleep_for(kGrabberLiveness);
                if (auto ended = spawned->child.try_wait()) {
                    log->warn("x11grab exited at start ({}); using the wgc pipe", tools::exit_code_text(*ended));
                    undo_attempt(*spawned, capture_path);
                } else {
                    rec.path = CapturePath::x11grab;
                    // The grabber's frames carry the wall clock, and the file's time 0 is the first
                    // of them: the start ffmpeg printed for it (a slow start prints it late).
                    std::optional<double> start;
                    for (const auto bound = Clock::now() + kGrabberStartLine; !start;) {
                        auto lines = sinks.notices->snapshot();
                        if (lines) start = first_input_start(*lines);
                        if (start || Clock::now() >= bound || spawned->child.try_wait()) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    if (start && *start > 1e9) {
                        const auto wall_now = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
                        rec.pump_stats->origin_us.store(
                            steady_now_us() - static_cast<std::int64_t>((wall_now - *start) * 1e6));
                    }
                    return hand_over(*spawned);
                }
            }
        }
    }

    // The frame pipe.
    std::vector<CaptureTarget> targets;
    if (config.video_source_kind != VideoSourceKind::portal) {
        auto listed = platform::list_capture_targets();
        if (listed) targets = std::move(*listed);
    }
    std::optional<CaptureTarget> target;
    const auto& id = config.video_source_id;
    switch (config.video_source_kind) {
        case VideoSourceKind::monitor:
        case VideoSourceKind::region:
            if (id && !id->empty()) {
                target = find_display_target(std::move(targets), *id);
                if (!target) return std::unexpected(fmt::format(fmt::runtime(kDisplayNotFound), *id));
            } else {
                for (auto& t : targets)
                    if (t.kind == CaptureTargetKind::display) {
                        target = std::move(t);
                        break;
                    }
                if (!target) return std::unexpected(std::string(kNoDisplay));
            }
            break;
        case VideoSourceKind::window:
            if (!id) return std::unexpected(std::string(kWindowIdRequired));
            target = find_window_target(std::move(targets), *id);
            if (!target) return std::unexpected(fmt::format(fmt::runtime(kWindowNotFound), *id));
            break;
        case VideoSourceKind::portal:
            target = CaptureTarget{CaptureTargetKind::portal, 0, "portal", 0, 0, 0, 0};
            break;
    }

    const bool portal = target->kind == CaptureTargetKind::portal;
    platform::CaptureOptions capture{*target, effective_framerate(config), config.capture_cursor,
                                     platform::PortalRequest{config.portal_restore_token, config.portal_chooser, config.portal_parent_window}};
    auto built = platform::build_capturer(capture);
    // The portal's failures are the user's own doing or the desktop's (a cancelled dialog, no portal):
    // said as they are.
    if (!built && portal) return std::unexpected(built.error().detail);
    if (!built) return std::unexpected(fmt::format("Failed to build wgc capturer: {}", platform::describe(built.error())));
    std::shared_ptr<platform::Capturer> capturer = std::move(*built);

    // The first frame fixes the size ffmpeg is told; a target that shows nothing for 5 s fails.
    std::optional<BgraFrame> first;
    auto deadline = Clock::now() + kFirstFrameLimit;
    while (!first) {
        auto next = capturer->next_frame(kStopCheck);
        if (!next) return std::unexpected(fmt::format("Failed to read first capture frame: {}", next.error()));
        if (*next) first = **next;
        else if (Clock::now() >= deadline)
            return std::unexpected(std::string("Failed to read first capture frame: no frame within 5 s"));
    }
    if (first->pixels.size() != static_cast<std::size_t>(first->width) * first->height * 4)
        return std::unexpected(fmt::format("Unexpected frame type from wgc (wanted BGRA): {}x{} frame of {} bytes",
                                           first->width, first->height, first->pixels.size()));

    // The recording's clock starts at the first picture: frame 0 and the sound's time 0 both sit there.
    if (first->captured_at_us <= 0) first->captured_at_us = steady_now_us();
    rec.pump_stats->origin_us.store(first->captured_at_us);
    for (const auto& origin : audio.origins)
        if (origin) origin->store(first->captured_at_us);

    auto args = build_frame_pipe_args(config, encoder, audio.feed_urls);
    log->info("Spawning ffmpeg (wgc pipe, {}) with args: {}", ffmpeg_encoder_name(encoder), quoted_list(args));
    auto spawned = spawn_ffmpeg(ffmpeg, args, encoder == H264Encoder::x264, true, capture_path, sinks, audio.encoders);
    if (!spawned) return std::unexpected(fmt::format("Failed to spawn ffmpeg for wgc pipeline: {}", spawned.error()));
    core::UniqueFd input(spawned->child.stdin_pipe().release());
    if (!input) return std::unexpected(std::string("ffmpeg stdin was not available"));

    rec.portal_grant = capturer->portal_grant();
    rec.pump_capturer = capturer;
    PumpInputs pump{std::move(capturer),   *first,      frame_pipe_layout(encoder), effective_framerate(config),
                    sinks.notices,         rec.pump_stop, std::move(input),          audio.stop_flags,
                    rec.pump_stats};
    rec.pump.emplace([pump = std::move(pump)]() mutable { (void)pump_capture_frames(std::move(pump)); });
    return hand_over(*spawned);
}

// The callables handed to the recorder pool below capture references only: GCC 12 mishandles coroutine
// frames whose by-value callables own state (it destroys that state twice), while the locals of the
// awaiting coroutine live across the wait anyway.
core::runtime::Task<std::expected<WindowsRecorder, std::string>> run_windows_start_job(RecordingConfig config,
                                                                                       fs::path capture_path,
                                                                                       tools::NoticeSinks sinks,
                                                                                       audio::RecorderStartOptions options) {
    std::optional<std::expected<WindowsRecorder, std::string>> result;
    co_await core::runtime::run_on_recorder_pool([&] {
        result.emplace(start_windows_recorder(config, capture_path, sinks, options));
        return 0;
    });
    co_return std::move(*result);
}

namespace {

// Runs fn (capturing references only) on the recorder's own pool; the text of a job that failed, if it did.
template <class F>
core::runtime::Task<std::optional<std::string>> blocking_job(F& fn) {
    try {
        co_await core::runtime::run_on_recorder_pool([&fn] {
            fn();
            return 0;
        });
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    } catch (...) {
        co_return std::string("unknown failure");
    }
    co_return std::nullopt;
}

}  // namespace

// GCC 12 takes Asio's sized frame delete for a mismatch with its frame allocation in this coroutine
// (a false positive of -Wmismatched-new-delete); the frame is allocated and freed by Asio's pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<void, std::string>> stop_windows_recorder(WindowsRecorder rec) {
    stop_pump(rec);
    if (rec.pump) {
        auto join = [&] { rec.pump->join(); };
        auto failed = co_await blocking_job(join);
        rec.pump.reset();
        if (failed) co_return std::unexpected("Pump thread join failed: " + *failed);
    }
    if (rec.child && rec.child->stdin_pipe()) {
        (void)rec.child->write_stdin("q");  // ffmpeg may be gone already
        rec.child->close_stdin();
    }
    if (rec.audio) {
        auto stop_audio = [&] {
            if (rec.audio->stop) rec.audio->stop();
        };
        (void)co_await blocking_job(stop_audio);
        rec.audio.reset();
    }
    if (rec.child) {
        std::expected<void, std::string> waited;
        auto wait = [&] {
            bool killed = false;
            waited = wait_for_ffmpeg_exit(std::move(*rec.child), &killed);
            // Killed, ffmpeg lost what it had not written yet: the picture handed over is not the file's.
            if (killed && rec.pump_stats) rec.pump_stats->reached_stop.store(false);
            rec.child.reset();
        };
        if (auto failed = co_await blocking_job(wait)) co_return std::unexpected("ffmpeg wait task failed: " + *failed);
        if (!waited) co_return std::unexpected(waited.error());
    }
    if (rec.writer) {
        auto join = [&] { rec.writer->join(); };
        auto failed = co_await blocking_job(join);
        if (failed) co_return std::unexpected("Capture writer join failed: " + *failed);
        rec.writer.reset();
    }
    if (rec.stderr_reader) {
        auto join = [&] { rec.stderr_reader->join(); };
        (void)co_await blocking_job(join);
        rec.stderr_reader.reset();
    }
    co_return std::expected<void, std::string>{};
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::capture
