// The frame pump of a frame-pipe recording: a thread that takes each captured frame, converts it to
// the encoder's 4:2:0 layout and writes it down ffmpeg's standard input until the stop, and ends the
// picture (and, when the capture fails, the sound) when it is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commands/capture/frame_pixels.hpp"
#include "commands/tools/recorder_notices.hpp"
#include "core/child_process.hpp"
#include "platform/screen_capture.hpp"

namespace lorvek::commands::capture {

void set_all_flags(const std::vector<tools::StopFlag>& flags);

// Counters of the frame pump, read by the benchmarks.
struct PumpStats {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes_written{0};  // converted frames, as ffmpeg reads them
    std::atomic<std::uint64_t> bytes_copied{0};   // captured pixels copied before conversion (size changes only)
    std::atomic<std::uint64_t> bytes_spliced{0};  // of bytes_written, handed over as page references
};

struct PumpInputs {
    std::shared_ptr<platform::Capturer> capturer;  // shared so the stop can interrupt its wait for a frame
    platform::BgraFrame first;
    PipeLayout layout = PipeLayout::yuv420p;
    std::shared_ptr<tools::NoticeRing> ring;
    tools::StopFlag stop;
    core::UniqueFd input;
    std::vector<tools::StopFlag> audio_flags;
    std::shared_ptr<PumpStats> stats;
};

// The pump's body: the first frame, then every new one until the stop flag is set or a capture or
// write fails (then a notice says so and the audio flags are set). A stop that should not wait for the
// next frame interrupts the capturer after setting the flag.
std::expected<void, std::string> pump_capture_frames(PumpInputs in);

}  // namespace lorvek::commands::capture
