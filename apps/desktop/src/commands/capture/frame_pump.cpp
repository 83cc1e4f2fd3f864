#include "commands/capture/frame_pump.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "commands/capture/frame_pipe.hpp"
#include "commands/capture/recorder_common.hpp"
#include "core/file_io.hpp"

namespace lorvek::commands::capture {

using platform::BgraFrame;

namespace {

constexpr std::size_t kFramePipeBytes = 1 << 20;

// Crops or pads (black) a frame to the size it had first, into `out`.
void fit_frame(const BgraFrame& f, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(width) * height * 4, 0);
    std::uint32_t rows = std::min(height, f.height), cols = std::min(width, f.width);
    for (std::uint32_t y = 0; y < rows; ++y)
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width * 4,
                    f.pixels.data() + static_cast<std::size_t>(y) * f.width * 4, static_cast<std::size_t>(cols) * 4);
}

}  // namespace

void set_all_flags(const std::vector<tools::StopFlag>& flags) {
    for (const auto& f : flags)
        if (f) f->set();
}

std::expected<void, std::string> pump_capture_frames(PumpInputs in) {
    const std::uint32_t width = in.first.width, height = in.first.height;
    int fd = in.input.get();
    (void)core::io::set_nonblocking(fd, true);
    // A larger pipe moves a frame in a few writes and reads instead of dozens; the system may cap it.
    (void)core::io::set_pipe_size(fd, kFramePipeBytes);
    std::string failure;
    std::vector<std::uint8_t> fitted;
    bool size_change_logged = false;
    PipeFrames frames(pipe_frame_bytes(even_size(width), even_size(height)));
    // Splicing is safe when a frame fills the pipe: by the time the next frame has gone in whole, the
    // pipe holds none of this one's pages, so its buffer can take the frame after.
    const auto pipe_bytes = core::io::pipe_size(fd);
    const bool can_splice = pipe_bytes && *pipe_bytes > 0 && frames.bytes() >= *pipe_bytes;
    std::string err;
    auto write = [&](const std::uint8_t* bgra) {
        std::uint8_t* out = frames.next();
        bgra_to_pipe_layout(bgra, static_cast<std::size_t>(width) * 4, even_size(width), even_size(height), in.layout, out);
        bool splice = can_splice;
        WriteOutcome o = send_frame(fd, out, frames.bytes(), splice, *in.stop, err);
        if (o == WriteOutcome::done) {
            in.stats->frames.fetch_add(1, std::memory_order_relaxed);
            in.stats->bytes_written.fetch_add(frames.bytes(), std::memory_order_relaxed);
            if (splice) in.stats->bytes_spliced.fetch_add(frames.bytes(), std::memory_order_relaxed);
        }
        return o;
    };
    WriteOutcome first = WriteOutcome::failed;
    if (!frames.ok()) failure = "ffmpeg stdin write failed on first frame: no memory for converted frames";
    else if ((first = write(in.first.pixels.data())) == WriteOutcome::failed)
        failure = fmt::format("ffmpeg stdin write failed on first frame: {}", err);
    while (failure.empty() && first != WriteOutcome::stopped) {
        if (in.stop->is_set()) break;
        auto next = in.capturer->next_frame(kStopCheck);
        if (!next) {
            recorder_logger()->warn("Capturer::next_frame failed: {}", next.error());
            failure = fmt::format("wgc stopped delivering frames ({})", next.error());
            break;
        }
        if (!*next) continue;  // no new frame yet: look at the stop flag again
        const BgraFrame& f = **next;
        const std::uint8_t* data = f.pixels.data();
        if (f.width != width || f.height != height) {
            if (!size_change_logged) {
                recorder_logger()->warn(
                    "Capture size changed from {}x{} to {}x{}; frames are cropped or padded to the first size", width,
                    height, f.width, f.height);
                size_change_logged = true;
            }
            fit_frame(f, width, height, fitted);
            in.stats->bytes_copied.fetch_add(fitted.size(), std::memory_order_relaxed);
            data = fitted.data();
        }
        WriteOutcome o = write(data);
        if (o == WriteOutcome::stopped) break;
        if (o == WriteOutcome::failed) {
            recorder_logger()->warn("ffmpeg stdin write failed mid-stream: {}", err);
            failure = fmt::format("ffmpeg stopped reading frames ({})", err);
        }
    }
    in.capturer->stop();
    in.input.reset();  // the end of the picture: ffmpeg finishes its file
    if (failure.empty()) return {};
    tools::push_recorder_notice(*in.ring, fmt::format("error: the screen capture stopped: {}", failure));
    set_all_flags(in.audio_flags);
    return std::unexpected(failure);
}

}  // namespace lorvek::commands::capture
