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

// When a hand-over that a full pipe holds up gives up: never, at a time, or a while after a stop is
// first seen (however long the wait before it was).
class HandOverLimit {
public:
    using Clock = std::chrono::steady_clock;
    HandOverLimit() = default;
    HandOverLimit(Clock::time_point at) : at_(at) {}
    static HandOverLimit after_stop(const tools::StopRequest& stop, std::chrono::milliseconds grace) {
        HandOverLimit l;
        l.stop_ = &stop;
        l.grace_ = grace;
        return l;
    }
    bool bounded() const { return at_ || stop_; }
    bool passed() const {
        const auto now = Clock::now();
        if (!at_ && stop_ && stop_->is_set()) at_ = now + grace_;
        return at_ && now >= *at_;
    }

private:
    mutable std::optional<Clock::time_point> at_;
    const tools::StopRequest* stop_ = nullptr;
    std::chrono::milliseconds grace_{0};
};

// Hands one frame to ffmpeg's input: by vmsplice (the pipe takes references to the frame's pages, so
// nothing is copied into the pipe) when `splice`, else by write. While the pipe is full it looks at
// the stop flag at least every 100 ms: a frame not yet begun is dropped at a stop, one already begun
// is finished (ffmpeg never sees a torn frame) unless that takes over a second more. With `until`,
// a full pipe past its limit ends the hand-over too (the frames that close a stopped recording, the
// first frame).
// While the pipe is full, `while_full` runs every `poll` (the pump takes new pictures meanwhile).
// `begun` says the bytes continue a unit already begun (a frame after its block header).
WriteOutcome send_frame(int fd, const std::uint8_t* p, std::size_t n, bool& splice, const tools::StopRequest& stop,
                        std::string& error, const HandOverLimit& until = {},
                        const std::function<void()>& while_full = {}, std::chrono::milliseconds poll = kPipePoll,
                        bool begun = false);

}  // namespace lorvek::commands::capture
