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

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/capture/frame_pixels.hpp"
#include "commands/tools/recorder_notices.hpp"
#include "core/child_process.hpp"
#include "platform/screen_capture.hpp"

namespace lorvek::commands::capture {

void set_all_flags(const std::vector<tools::StopFlag>& flags);

// A picture the pump took: the slot it went into (the newer of two in one slot stands) and when it
// was taken (BgraFrame::captured_at_us).
struct TakenPicture {
    std::uint64_t slot = 0;
    std::int64_t taken_us = 0;
};

// The last pictures the pump took, oldest first: what the file shows where against when it was
// taken, for a check of the recording's placement.
class TakenPictures {
public:
    static constexpr std::size_t kKept = 512;  // about 17 s at 30 frames a second
    void add(TakenPicture p) {
        std::lock_guard lock(m_);
        ring_[count_++ % kKept] = p;
    }
    std::vector<TakenPicture> list() const {
        std::lock_guard lock(m_);
        std::vector<TakenPicture> out;
        for (std::size_t i = count_ > kKept ? count_ - kKept : 0; i < count_; ++i) out.push_back(ring_[i % kKept]);
        return out;
    }

private:
    mutable std::mutex m_;
    std::array<TakenPicture, kKept> ring_{};
    std::size_t count_ = 0;
};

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
    TakenPictures taken;  // the first picture is slot 0, taken at origin_us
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
