// Small blocking runs of ffmpeg and ffprobe: a media file's duration, the last seconds of a capture
// cut into a new file, and any tool's output. Callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.hpp"

namespace lorvek::commands::tools {

// "exit code: N" (N in decimal, or "0x" and lower-case hex when the high bit is set), or
// "killed by signal N".
std::string exit_code_text(const core::ExitStatus& status);

// How long one tool run may take before it is killed and reaped.
inline constexpr std::chrono::milliseconds kProbeBound{20'000};
inline constexpr std::chrono::milliseconds kCopyBound{30 * 60'000};  // a stream copy (cut, export, remux)

// Duration in seconds as ffprobe reports it; none when it is not a finite number above 0, or when
// ffprobe did not answer within `bound`.
std::optional<double> probe_duration_seconds(const std::string& path, std::chrono::milliseconds bound = kProbeBound);

// Copies the last `seconds` (0 counts as 1) of `input` into `output` without re-encoding. The cut
// is written beside the output under a temporary name and renamed over it only on success, so a
// failed cut never removes a file that was there before.
std::expected<void, std::string> cut_last_seconds(const std::string& input, std::uint32_t seconds,
                                                  const std::string& output);

// As cut_last_seconds, written straight into `output`: the descriptor path of a file the caller
// opened and will remove should this fail. Nothing is opened or renamed by name. ffmpeg runs at
// normal priority here (a save the user waits for).
std::expected<void, std::string> cut_last_seconds_into(const std::string& input, std::uint32_t seconds,
                                                       const std::string& output);

// Runs `program` (searched on PATH) with `args`; its standard output on exit code 0.
std::expected<std::string, std::string> run_tool_capture_output(const std::string& program,
                                                                const std::vector<std::string>& args);

// The argument lists, for the tests and for callers that log them.
std::vector<std::string> probe_duration_args(const std::string& path);
std::vector<std::string> cut_last_seconds_args(const std::string& input, std::uint32_t seconds,
                                               const std::string& output);

// A path for ffmpeg or ffprobe: absolute and with the "file:" protocol, so it can never be read as
// an option or another protocol.
std::string media_path_arg(const std::string& path);

}  // namespace lorvek::commands::tools
