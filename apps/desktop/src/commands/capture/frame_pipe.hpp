// Converted frames into ffmpeg's standard input: the hand-over of one frame (by page reference where
// the pipe takes it, else by write) that keeps looking at the stop flag while the pipe is full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commands/tools/recorder_notices.hpp"
#include "core/file_io.hpp"

namespace lorvek::commands::capture {

enum class WriteOutcome { done, stopped, failed };

inline constexpr auto kPipePoll = std::chrono::milliseconds(100);

// Hands one frame to ffmpeg's input: by vmsplice (the pipe takes references to the frame's pages, so
// nothing is copied into the pipe) when `splice`, else by write. While the pipe is full it looks at
// the stop flag at least every 100 ms: a frame not yet begun is dropped at a stop, one already begun
// is finished (ffmpeg never sees a torn frame) unless that takes over a second more. With `until`,
// a full pipe past that time ends the hand-over too (the frames that close a stopped recording).
// While the pipe is full, `while_full` runs every `poll` (the pump takes new pictures meanwhile).
// `begun` says the bytes continue a unit already begun (a frame after its block header).
WriteOutcome send_frame(int fd, const std::uint8_t* p, std::size_t n, bool& splice, const tools::StopRequest& stop,
                        std::string& error, std::optional<std::chrono::steady_clock::time_point> until = {},
                        const std::function<void()>& while_full = {}, std::chrono::milliseconds poll = kPipePoll,
                        bool begun = false);

}  // namespace lorvek::commands::capture
