// The frame pump of a frame-pipe recording: a thread that takes each captured frame, converts it to
// the encoder's 4:2:0 layout and writes it down ffmpeg's standard input until the stop, and ends the
// picture (and, when the capture fails, the sound) when it is done.
//
// The pump keeps the recording's clock: slot k of the rate is shown at k / rate from the first
// picture, and every frame goes to ffmpeg stamped with its slot's time (frame_stream.hpp). Each
// picture goes into the slot nearest the time it was taken; a slot that no new picture reached in
// time (nothing changed on screen, or the pump was held up) gets the last picture again, and when
// ffmpeg reads slower than the rate, the slots no picture reached are skipped and the frame before
// lasts through them (at the stop, the pictures still waiting give way to the newest). Media time thus runs with the wall clock from the first picture's time,
// however slow the encoder.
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
    std::atomic<std::uint64_t> repeats{0};        // of frames, slots given the last picture again
    std::atomic<std::uint64_t> skipped{0};        // slots no frame was handed over for: ffmpeg was behind
    // The picture's span on the steady clock, in microseconds: where frame 0 is shown (the time the
    // first picture was taken), and where the last frame handed over ends (set when the pump ends).
    std::atomic<std::int64_t> origin_us{0};
    std::atomic<std::int64_t> end_us{0};
    // The pump ended at the stop with every slot up to it handed over, and ffmpeg finished them: the
    // picture is as long as the recording (not so when ffmpeg stopped reading, had to be killed, or
    // the capture failed).
    std::atomic<bool> reached_stop{false};
};

// The steady clock in microseconds since its epoch, the unit of BgraFrame::captured_at_us.
std::int64_t steady_now_us();

struct PumpInputs {
    std::shared_ptr<platform::Capturer> capturer;  // shared so the stop can interrupt its wait for a frame
    platform::BgraFrame first;
    PipeLayout layout = PipeLayout::yuv420p;
    std::uint32_t framerate = 30;  // the rate ffmpeg was told
    std::shared_ptr<tools::NoticeRing> ring;
    tools::StopFlag stop;
    core::UniqueFd input;
    std::vector<tools::StopFlag> audio_flags;
    std::shared_ptr<PumpStats> stats;
};

// The pump's body: the first frame, then one frame per slot until the stop flag is set or a capture
// or write fails (then a notice says so and the audio flags are set). At the stop the slots up to it
// are still filled (for at most a few seconds), so the picture lasts as long as the recording did. A
// stop that should not wait for the next frame interrupts the capturer after setting the flag.
std::expected<void, std::string> pump_capture_frames(PumpInputs in);

}  // namespace lorvek::commands::capture
