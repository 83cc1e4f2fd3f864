// The recorder's ffmpeg child: the check that it runs at all (and that descriptors are left to start
// it), its start with the threads that read its output, the undoing of an attempt given up, and the
// wait for its end.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/audio/audio_feed.hpp"
#include "commands/tools/recorder_notices.hpp"
#include "core/child_process.hpp"

namespace lorvek::commands::capture {

// The start's answer when the process is out of file descriptors (with the count in use and the limit).
std::string out_of_descriptors();

// The ffmpeg check: a failure to start it (or an answer that never comes) ends the start.
std::optional<std::string> check_ffmpeg(const std::filesystem::path& ffmpeg);
// The same for the located ffmpeg, in the background: for the program's start, so the first start of
// a recording finds its answer kept.
void check_ffmpeg_later();

struct SpawnedFfmpeg {
    core::Child child;
    std::optional<std::thread> writer, stderr_reader;
    SpawnedFfmpeg(core::Child c) : child(std::move(c)) {}
    SpawnedFfmpeg(SpawnedFfmpeg&&) = default;
    // Threads not handed over are let go; they end with ffmpeg's pipes.
    ~SpawnedFfmpeg();
};

// Starts ffmpeg with its three pipes, its output writer and error reader threads, and hands its pid
// to the audio feeds (which serve this ffmpeg and nothing else).
std::expected<SpawnedFfmpeg, std::string> spawn_ffmpeg(const std::filesystem::path& ffmpeg,
                                                       const std::vector<std::string>& args, bool below_normal,
                                                       bool frame_pipe, const std::filesystem::path& capture_path,
                                                       const tools::NoticeSinks& sinks, const std::vector<audio::EncoderPid>& encoders);

// Undoes a failed grabber attempt: its threads end with its pipes; what it began of the file goes.
void undo_attempt(SpawnedFfmpeg& s, const std::filesystem::path& capture_path);

// The start time ffmpeg printed for its first input ("Duration: N/A, start: 1734450000.123456, …"),
// in seconds, from its error-stream lines (the notice ring); none when not printed yet.
std::optional<double> first_input_start(const std::deque<std::string>& lines);

// Waits up to 10 s for ffmpeg to end, then kills it; closes what it still holds.
std::expected<void, std::string> wait_for_ffmpeg_exit(core::Child child, bool* killed = nullptr);

// Texts the start can fail with.
inline constexpr std::string_view kBundledFfmpegFailed =
    "Lorvek's bundled ffmpeg could not be started ({}): {}. If antivirus quarantined it, restore it or reinstall "
    "Lorvek.";
inline constexpr std::string_view kFfmpegNotFound =
    "ffmpeg is required to record and was not found beside Lorvek or on PATH. Reinstalling Lorvek puts the bundled "
    "copy back; installing ffmpeg (e.g. `sudo apt install ffmpeg`) also works.";

}  // namespace lorvek::commands::capture
