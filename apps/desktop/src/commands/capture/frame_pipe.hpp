// Converted frames into ffmpeg's standard input: two page buffers used in turn, and the hand-over of
// one frame (by page reference where the pipe takes it, else by write) that keeps looking at the stop
// flag while the pipe is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/tools/recorder_notices.hpp"
#include "core/file_io.hpp"

namespace lorvek::commands::capture {

enum class WriteOutcome { done, stopped, failed };

// Hands one frame to ffmpeg's input: by vmsplice (the pipe takes references to the frame's pages, so
// nothing is copied into the pipe) when `splice`, else by write. While the pipe is full it looks at
// the stop flag at least every 100 ms: a frame not yet begun is dropped at a stop, one already begun
// is finished (ffmpeg never sees a torn frame) unless that takes over a second more.
WriteOutcome send_frame(int fd, const std::uint8_t* p, std::size_t n, bool& splice, const tools::StopRequest& stop,
                        std::string& error);

// Two buffers for converted frames, used in turn: a frame handed over by reference stays untouched
// while the next one is converted and written. They are mappings of their own, not heap memory: pages
// still in the pipe when the pump ends stay with the pipe and are never handed out again here.
class PipeFrames {
public:
    explicit PipeFrames(std::size_t bytes) : buffers_{core::io::PageBuffer(bytes), core::io::PageBuffer(bytes)} {}
    bool ok() const { return buffers_[0].data() && buffers_[1].data(); }
    std::size_t bytes() const { return buffers_[0].size(); }
    std::uint8_t* next() {
        std::uint8_t* p = buffers_[turn_].data();
        turn_ ^= 1;
        return p;
    }

private:
    core::io::PageBuffer buffers_[2];
    int turn_ = 0;
};

}  // namespace lorvek::commands::capture
