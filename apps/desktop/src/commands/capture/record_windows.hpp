// The recorder of one recording: one ffmpeg child that captures the chosen display or window (its own
// x11grab for hardware encoders, else raw frames that a pump thread converts to the encoder's 4:2:0
// layout and writes to its standard input), encodes H.264 and writes fragmented MP4, which a writer
// thread copies box by box into the capture file; a reader turns ffmpeg's error stream into log lines
// and notices. Those parts live in ffmpeg_child, frame_pump, frame_pipe, ffmpeg_output and
// recording_target; this file holds the recorder itself: its start, its stop and its exit check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio/audio_handoff.hpp"
#include "commands/capture/frame_pump.hpp"
#include "commands/capture/h264_encoder.hpp"
#include "commands/capture/recording_config.hpp"
#include "commands/tools/recorder_notices.hpp"
#include "core/child_process.hpp"
#include "core/runtime.hpp"
#include "platform/screen_capture.hpp"

namespace lorvek::commands::capture {

// Which way the picture reaches ffmpeg: its own grabber, or frames piped from the screen capture.
enum class CapturePath { x11grab, frame_pipe };

// The running recorder. Held by recording control until the stop hands it to stop_windows_recorder.
// Dropped without that stop, it ends the pump, closes ffmpeg's pipes, sets every audio stop flag,
// lets its threads run on unjoined and writes nothing to ffmpeg.
struct WindowsRecorder {
    WindowsRecorder() = default;
    WindowsRecorder(WindowsRecorder&&) noexcept = default;
    WindowsRecorder& operator=(WindowsRecorder&&) = delete;
    ~WindowsRecorder();

    std::optional<core::Child> child;  // keeps its standard input on the x11grab path only
    EncoderInfo encoder;
    std::optional<audio::RecorderAudio> audio;
    tools::StopFlag pump_stop = std::make_shared<tools::StopRequest>();
    // The pump's capturer, interrupted with the stop flag set so that the pump sees it at once rather
    // than after its wait for the next frame.
    std::weak_ptr<platform::Capturer> pump_capturer;
    std::optional<std::thread> pump;
    std::optional<std::thread> writer;
    std::optional<std::thread> stderr_reader;
    CapturePath path = CapturePath::frame_pipe;
    std::shared_ptr<PumpStats> pump_stats = std::make_shared<PumpStats>();
    // What the desktop's screen-share portal granted, for a portal source.
    std::optional<platform::PortalGrant> portal_grant;

    // When the file's time 0 was on the steady clock (the first picture's time, in microseconds as
    // BgraFrame::captured_at_us; for ffmpeg's own grabber, the start it printed for its input), and
    // where the pump's picture ended once it is done; 0 when unknown.
    std::int64_t picture_origin_us() const { return pump_stats ? pump_stats->origin_us.load() : 0; }
    std::int64_t picture_end_us() const { return pump_stats ? pump_stats->end_us.load() : 0; }

    // Asks, without waiting, whether ffmpeg has ended; its status when it has.
    std::optional<core::ExitStatus> check_exit();
};

// Blocking: checks ffmpeg, chooses the encoder, starts the audio and then ffmpeg with its threads.
std::expected<WindowsRecorder, std::string> start_windows_recorder(const RecordingConfig& config,
                                                                   const std::filesystem::path& capture_path,
                                                                   const tools::NoticeSinks& sinks,
                                                                   const audio::RecorderStartOptions& options = {});

// The start as one job on the recorder's own pool.
core::runtime::Task<std::expected<WindowsRecorder, std::string>> run_windows_start_job(
    RecordingConfig config, std::filesystem::path capture_path, tools::NoticeSinks sinks, audio::RecorderStartOptions options = {});

// The teardown: ends the picture, asks ffmpeg to finish, stops the sound, waits for ffmpeg (killed
// after 10 s) and joins the threads, each wait a job on the recorder's own pool.
core::runtime::Task<std::expected<void, std::string>> stop_windows_recorder(WindowsRecorder recorder);

// Texts the start can fail with (those about ffmpeg itself are in ffmpeg_child.hpp).
inline constexpr std::string_view kDisplayNotFound = "Display not found: {}";
inline constexpr std::string_view kNoDisplay = "No display available for capture";
inline constexpr std::string_view kWindowIdRequired = "Window capture requires video_source_id (X11 window id)";
inline constexpr std::string_view kWindowNotFound = "Window not found: {}";

}  // namespace lorvek::commands::capture
