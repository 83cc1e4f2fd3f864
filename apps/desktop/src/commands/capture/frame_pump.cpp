#include "commands/capture/frame_pump.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <cstring>
#include <fmt/format.h>

#include "commands/capture/frame_pipe.hpp"
#include "commands/capture/frame_stream.hpp"
#include "commands/capture/recorder_common.hpp"
#include "core/file_io.hpp"

namespace lorvek::commands::capture {

using platform::BgraFrame;

namespace {

constexpr std::size_t kFramePipeBytes = 1 << 20;

}  // namespace

void set_all_flags(const std::vector<tools::StopFlag>& flags) {
    for (const auto& f : flags)
        if (f) f->set();
}

std::int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Buffers for converted pictures: the one being handed over, the last one, and the pictures taken
// while ffmpeg was slow to read, waiting for their slots (about 1.4 s of 1080p at 30 frames a
// second). Their pages are mapped as they are first used, so a pump that keeps up uses a few.
constexpr std::size_t kPoolBytes = std::size_t{128} << 20;
constexpr std::size_t kPoolMinFrames = 6;
constexpr std::size_t kPoolMaxFrames = 120;

// How long the frames that close a stopped recording may take; the stop waits for them. A loaded
// machine's encoder can be seconds behind the picture, and what it has not had by then is cut from
// the end of the recording.
constexpr auto kTailLimit = std::chrono::seconds(10);
// How long ffmpeg may still take to read the first frame once the recording is stopped. Until then
// it is waited for however long its start takes (a loaded machine can take many seconds to start
// it): without that frame it writes no file at all, and one that dies breaks the pipe.
constexpr auto kFirstFrameLimit = std::chrono::seconds(10);

// The slots of the recording's clock: slot k is shown at origin + k / rate.
struct Slots {
    std::int64_t origin_us;
    std::uint32_t rate;
    std::int64_t at(std::uint64_t k) const { return origin_us + static_cast<std::int64_t>(k * 1'000'000ULL / rate); }
    // The slot a picture taken at t belongs to: the one nearest in time.
    std::uint64_t nearest(std::int64_t t) const {
        if (t <= origin_us) return 0;
        return (static_cast<std::uint64_t>(t - origin_us) * rate + 500'000) / 1'000'000;
    }
    std::int64_t half() const { return 500'000 / rate; }
};

// How far behind the clock the hand-over may fall before the slots gone by are skipped (ffmpeg
// reads slower than the rate): about a fifth of a second, more than a pipe's usual jitter.
std::uint64_t behind_limit(std::uint32_t rate) { return std::max<std::uint64_t>(2, rate / 5); }

}  // namespace

std::expected<void, std::string> pump_capture_frames(PumpInputs in) {
    const std::uint32_t width = in.first.width, height = in.first.height;
    int fd = in.input.get();
    (void)core::io::set_nonblocking(fd, true);
    // A larger pipe moves a frame in a few writes and reads instead of dozens; the system may cap it.
    (void)core::io::set_pipe_size(fd, kFramePipeBytes);
    std::string failure;
    std::vector<std::uint8_t> fitted;
    bool size_change_logged = false;
    const std::size_t frame_bytes = pipe_frame_bytes(even_size(width), even_size(height));
    // Converted pictures, in buffers of their own: one being handed over, the one handed over last
    // (repeated when no new picture came), and those taken meanwhile, waiting for their slots.
    std::vector<std::unique_ptr<core::io::PageBuffer>> pool;
    const std::size_t pool_frames = std::clamp(kPoolBytes / std::max<std::size_t>(frame_bytes, 1), kPoolMinFrames, kPoolMaxFrames);
    for (std::size_t i = 0; i < pool_frames; ++i) pool.push_back(std::make_unique<core::io::PageBuffer>(frame_bytes));
    const bool pool_ok = std::all_of(pool.begin(), pool.end(), [](const auto& b) { return b->data() != nullptr; });
    // Splicing is safe when a frame fills the pipe: by the time the next frame has gone in whole, the
    // pipe holds none of the one before, so only the frame being handed over and the last one whole
    // may still be in it.
    const auto pipe_bytes = core::io::pipe_size(fd);
    const bool can_splice = pipe_bytes && *pipe_bytes > 0 && frame_bytes >= *pipe_bytes;
    const Slots slots{in.first.captured_at_us > 0 ? in.first.captured_at_us : steady_now_us(),
                      std::max<std::uint32_t>(in.framerate, 1)};
    in.stats->origin_us.store(slots.origin_us);
    // While the pipe is full the pump still takes pictures, a few times a frame.
    const auto poll = std::chrono::milliseconds(std::max<std::int64_t>(1, 250 / slots.rate));
    std::uint64_t written = 0;  // slots handed over
    struct Picture {
        std::size_t buffer;
        std::uint64_t slot;
    };
    std::deque<Picture> waiting;
    std::optional<std::size_t> handing, last;
    const tools::StopRequest never;
    std::string err;

    auto free_buffer = [&]() -> std::optional<std::size_t> {
        for (std::size_t b = 0; b < pool.size(); ++b) {
            if (handing == b || last == b) continue;
            if (std::any_of(waiting.begin(), waiting.end(), [&](const Picture& p) { return p.buffer == b; })) continue;
            return b;
        }
        return std::nullopt;
    };
    auto convert = [&](const BgraFrame& f, std::uint8_t* out) {
        const std::uint8_t* data = f.pixels.data();
        if (f.width != width || f.height != height) {
            if (!size_change_logged) {
                recorder_logger()->warn(
                    "Capture size changed from {}x{} to {}x{}; frames are scaled into the first size, aspect kept",
                    width, height, f.width, f.height);
                size_change_logged = true;
            }
            scale_bgra_into(f.pixels.data(), static_cast<std::size_t>(f.width) * 4, f.width, f.height, width, height, fitted);
            in.stats->bytes_copied.fetch_add(fitted.size(), std::memory_order_relaxed);
            data = fitted.data();
        }
        bgra_to_pipe_layout(data, static_cast<std::size_t>(width) * 4, even_size(width), even_size(height), in.layout, out);
    };
    // Takes the next picture, waiting at most `wait`, into the slot nearest the time it was taken
    // (never one already handed over or taken). False once the capture has failed.
    auto take = [&](std::chrono::milliseconds wait) {
        if (!failure.empty()) return false;
        auto next = in.capturer->next_frame(wait);
        if (!next) {
            recorder_logger()->warn("Capturer::next_frame failed: {}", next.error());
            failure = fmt::format("wgc stopped delivering frames ({})", next.error());
            return false;
        }
        if (!*next) return true;
        const BgraFrame& f = **next;
        const std::int64_t taken_at = f.captured_at_us > 0 ? f.captured_at_us : steady_now_us();
        std::uint64_t slot = slots.nearest(taken_at);
        slot = std::max(slot, written + (handing ? 1 : 0));
        if (!waiting.empty()) slot = std::max(slot, waiting.back().slot);
        if (waiting.empty() || waiting.back().slot != slot) {
            if (auto b = free_buffer()) waiting.push_back({*b, slot});
            else waiting.back().slot = slot;  // no room: the newest waiting picture gives way
        }
        convert(f, pool[waiting.back().buffer]->data());  // of two pictures of one slot, the newer stands
        in.stats->taken.add({waiting.back().slot, taken_at});
        return true;
    };
    // Hands over the frame of the next slot: the newest waiting picture that belongs there, else the
    // last one again, each in its block stamped with the slot's time. `until` bounds the closing
    // frames, which no stop may cut short; `last_slot` is the last slot they may fill. When the
    // hand-over has fallen behind the clock, the slots no picture reached are skipped (the frame
    // before lasts through them) and the pictures taken meanwhile follow, each at its own slot; the
    // closing frames go straight to the newest picture, so the picture reaches the stop in time.
    auto fill_slot = [&](const HandOverLimit& until = {},
                         std::optional<std::uint64_t> last_slot = {}) {
        std::uint64_t now_slot = slots.nearest(steady_now_us());
        if (last_slot) now_slot = std::min(now_slot, *last_slot);
        if (last && now_slot > written + behind_limit(slots.rate)) {
            if (last_slot)
                while (waiting.size() >= 2 && waiting[1].slot <= now_slot) waiting.pop_front();
            const std::uint64_t to = !waiting.empty() && waiting.front().slot <= now_slot ? waiting.front().slot : now_slot;
            if (to > written) {
                if (in.stats->skipped.load(std::memory_order_relaxed) == 0)
                    recorder_logger()->warn("ffmpeg reads frames slower than {} a second; slots it could not take are "
                                            "left to the frame before them", slots.rate);
                in.stats->skipped.fetch_add(to - written, std::memory_order_relaxed);
                written = to;
            }
        }
        std::optional<std::size_t> fresh;
        while (!waiting.empty() && waiting.front().slot <= written) {
            fresh = waiting.front().buffer;
            waiting.pop_front();
        }
        const std::size_t b = fresh ? *fresh : *last;
        handing = b;
        const tools::StopRequest& stop = until.bounded() ? never : *in.stop;
        const auto take_now = [&] { (void)take(std::chrono::milliseconds(0)); };
        const auto head = frame_block_header(static_cast<std::uint64_t>(slots.at(written) - slots.origin_us), frame_bytes);
        bool copy = false;
        WriteOutcome o = send_frame(fd, head.data(), head.size(), copy, stop, err, until, take_now, poll);
        bool splice = can_splice;
        if (o == WriteOutcome::done)
            o = send_frame(fd, pool[b]->data(), frame_bytes, splice, stop, err, until, take_now, poll, true);
        handing.reset();
        if (o != WriteOutcome::done) {
            if (fresh) waiting.push_front({b, written});  // still to be shown, should the closing frames come
            return o;
        }
        last = b;
        if (!fresh) in.stats->repeats.fetch_add(1, std::memory_order_relaxed);
        ++written;
        in.stats->frames.fetch_add(1, std::memory_order_relaxed);
        in.stats->bytes_written.fetch_add(frame_bytes, std::memory_order_relaxed);
        if (splice) in.stats->bytes_spliced.fetch_add(frame_bytes, std::memory_order_relaxed);
        return o;
    };
    auto write_failed = [&] {
        recorder_logger()->warn("ffmpeg stdin write failed mid-stream: {}", err);
        failure = fmt::format("ffmpeg stopped reading frames ({})", err);
    };

    bool stopped = false;
    if (!pool_ok) {
        failure = "ffmpeg stdin write failed on first frame: no memory for converted frames";
    } else {
        convert(in.first, pool[0]->data());
        waiting.push_back({0, 0});
        in.stats->taken.add({0, slots.origin_us});
        // The stream's header, then the first frame, go in whole even when the stop comes first: no
        // stop drops or tears them.
        const auto first_until = HandOverLimit::after_stop(*in.stop, kFirstFrameLimit);
        const auto header = frame_stream_header(even_size(width), even_size(height), in.layout, slots.rate);
        bool copy = false;
        WriteOutcome first = send_frame(fd, header.data(), header.size(), copy, never, err, first_until);
        if (first == WriteOutcome::done) first = fill_slot(first_until);
        if (first == WriteOutcome::failed) failure = fmt::format("ffmpeg stdin write failed on first frame: {}", err);
        if (first == WriteOutcome::stopped) failure = "ffmpeg did not read the first frame within 10 s of the stop";
    }
    while (failure.empty() && !stopped && last) {
        if (in.stop->is_set()) break;
        // A slot is decided once no picture taken later can be nearer to it, or once a picture of a
        // later slot has come.
        const std::int64_t now = steady_now_us();
        const std::int64_t decided_at = slots.at(written) + slots.half();
        if (now >= decided_at || (!waiting.empty() && waiting.back().slot > written)) {
            WriteOutcome o = fill_slot();
            if (o == WriteOutcome::stopped) stopped = true;
            if (o == WriteOutcome::failed) write_failed();
            continue;
        }
        (void)take(std::chrono::milliseconds(std::clamp<std::int64_t>((decided_at - now) / 1000 + 1, 1, kStopCheck.count())));
    }
    if (failure.empty() && last) {
        // The slots up to the stop, so the picture ends where the recording did.
        const std::uint64_t end = slots.nearest(steady_now_us());
        const HandOverLimit until(std::chrono::steady_clock::now() + kTailLimit);
        while (written < end && fill_slot(until, end - 1) == WriteOutcome::done) {
        }
        in.stats->reached_stop.store(written >= end);
    }
    in.stats->end_us.store(slots.at(written));
    in.capturer->stop();
    in.input.reset();  // the end of the picture: ffmpeg finishes its file
    if (failure.empty()) return {};
    recorder_logger()->error("The screen capture stopped: {}", failure);
    tools::push_recorder_notice(*in.ring, fmt::format("error: the screen capture stopped: {}", failure));
    set_all_flags(in.audio_flags);
    return std::unexpected(failure);
}

}  // namespace lorvek::commands::capture
