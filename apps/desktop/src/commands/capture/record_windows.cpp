#include "commands/capture/record_windows.hpp"

#include "core/errno_text.hpp"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "app/tools.hpp"
#include "commands/capture/capture_args.hpp"
#include "commands/capture/frame_pixels.hpp"
#include "commands/media/media_tools.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "core/descriptors.hpp"
#include "core/log.hpp"
#include "core/recorder_pool.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands {

namespace fs = std::filesystem;
using platform::BgraFrame;
using platform::CaptureTarget;
using platform::CaptureTargetKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kVersionCheckLimit = std::chrono::seconds(10);
constexpr auto kGrabberLiveness = std::chrono::milliseconds(1500);
constexpr auto kFirstFrameLimit = std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(100);
constexpr auto kFfmpegExitLimit = std::chrono::seconds(10);
constexpr std::size_t kStderrBlock = 4096;
constexpr std::size_t kStderrLineMax = 1000;
constexpr std::size_t kFramePipeBytes = 1 << 20;

std::shared_ptr<spdlog::logger> logger() { return core::log::target("lorvek_lib::commands::record_windows"); }

std::string quoted_list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return s + "]";
}


// A read end closed when the thread is done with it.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

void set_all(const std::vector<StopFlag>& flags) {
    for (const auto& f : flags)
        if (f) f->store(true);
}

void flush_ffmpeg_stderr_line(NoticeRing& ring, std::string& buffer) {
    if (buffer.empty()) return;
    std::string line = core::unicode::trim_white_space(core::unicode::lossy_utf8(buffer));
    buffer.clear();
    if (line.empty()) return;
    logger()->info("ffmpeg: {}", line);
    push_recorder_notice(ring, std::move(line));
}

enum class WriteOutcome { done, stopped, failed };

// Hands one frame to ffmpeg's input: by vmsplice (the pipe takes references to the frame's pages, so
// nothing is copied into the pipe) when `splice`, else by write. While the pipe is full it looks at
// the stop flag at least every 100 ms: a frame not yet begun is dropped at a stop, one already begun
// is finished (ffmpeg never sees a torn frame) unless that takes over a second more.
WriteOutcome send_frame(int fd, const std::uint8_t* p, std::size_t n, bool& splice, const std::atomic<bool>& stop,
                        std::string& error) {
    const std::size_t total = n;
    std::optional<Clock::time_point> give_up;
    while (n > 0) {
        ssize_t w;
        if (splice) {
            iovec iov{const_cast<std::uint8_t*>(p), n};
            w = ::vmsplice(fd, &iov, 1, SPLICE_F_NONBLOCK);
            if (w < 0 && (errno == EINVAL || errno == ENOSYS)) {
                splice = false;  // not possible here: write from now on
                continue;
            }
        } else {
            w = ::write(fd, p, n);
        }
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop.load()) {
                if (n == total) return WriteOutcome::stopped;
                if (!give_up) give_up = Clock::now() + std::chrono::seconds(1);
                else if (Clock::now() >= *give_up) return WriteOutcome::stopped;
            }
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(kStopCheck.count()));
            continue;
        }
        error = core::errno_text(w < 0 ? errno : EIO);
        return WriteOutcome::failed;
    }
    return WriteOutcome::done;
}

// Crops or pads (black) a frame to the size it had first, into `out`.
void fit_frame(const BgraFrame& f, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(width) * height * 4, 0);
    std::uint32_t rows = std::min(height, f.height), cols = std::min(width, f.width);
    for (std::uint32_t y = 0; y < rows; ++y)
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width * 4,
                    f.pixels.data() + static_cast<std::size_t>(y) * f.width * 4, static_cast<std::size_t>(cols) * 4);
}

// Two buffers for converted frames, used in turn: a frame handed over by reference stays untouched
// while the next one is converted and written. They are mappings of their own, not heap memory: pages
// still in the pipe when the pump ends stay with the pipe and are never handed out again here.
class PipeFrames {
public:
    explicit PipeFrames(std::size_t bytes) : bytes_(bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        mapped_ = std::max<std::size_t>(page, (bytes + page - 1) / page * page);
        for (auto& b : buffers_) {
            void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            b = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
        }
    }
    ~PipeFrames() {
        for (auto* b : buffers_)
            if (b) ::munmap(b, mapped_);
    }
    PipeFrames(const PipeFrames&) = delete;
    PipeFrames& operator=(const PipeFrames&) = delete;
    bool ok() const { return buffers_[0] && buffers_[1]; }
    std::size_t bytes() const { return bytes_; }
    std::uint8_t* next() {
        std::uint8_t* p = buffers_[turn_];
        turn_ ^= 1;
        return p;
    }

private:
    std::size_t bytes_, mapped_ = 0;
    std::uint8_t* buffers_[2] = {nullptr, nullptr};
    int turn_ = 0;
};

struct PumpInputs {
    std::unique_ptr<platform::Capturer> capturer;
    BgraFrame first;
    PipeLayout layout = PipeLayout::yuv420p;
    std::shared_ptr<NoticeRing> ring;
    StopFlag stop;
    core::UniqueFd input;
    std::vector<StopFlag> audio_flags;
    std::shared_ptr<PumpStats> stats;
};

std::expected<void, std::string> pump_capture_frames(PumpInputs in) {
    const std::uint32_t width = in.first.width, height = in.first.height;
    int fd = in.input.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A larger pipe moves a frame in a few writes and reads instead of dozens; the system may cap it.
    ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kFramePipeBytes));
    std::string failure;
    std::vector<std::uint8_t> fitted;
    bool size_change_logged = false;
    PipeFrames frames(pipe_frame_bytes(even_size(width), even_size(height)));
    // Splicing is safe when a frame fills the pipe: by the time the next frame has gone in whole, the
    // pipe holds none of this one's pages, so its buffer can take the frame after.
    const int pipe_bytes = ::fcntl(fd, F_GETPIPE_SZ);
    const bool can_splice = pipe_bytes > 0 && frames.bytes() >= static_cast<std::size_t>(pipe_bytes);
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
        if (in.stop->load()) break;
        auto next = in.capturer->next_frame(kStopCheck);
        if (!next) {
            logger()->warn("Capturer::next_frame failed: {}", next.error());
            failure = fmt::format("wgc stopped delivering frames ({})", next.error());
            break;
        }
        if (!*next) continue;  // no new frame yet: look at the stop flag again
        const BgraFrame& f = **next;
        const std::uint8_t* data = f.pixels.data();
        if (f.width != width || f.height != height) {
            if (!size_change_logged) {
                logger()->warn("Capture size changed from {}x{} to {}x{}; frames are cropped or padded to the first size",
                               width, height, f.width, f.height);
                size_change_logged = true;
            }
            fit_frame(f, width, height, fitted);
            in.stats->bytes_copied.fetch_add(fitted.size(), std::memory_order_relaxed);
            data = fitted.data();
        }
        WriteOutcome o = write(data);
        if (o == WriteOutcome::stopped) break;
        if (o == WriteOutcome::failed) {
            logger()->warn("ffmpeg stdin write failed mid-stream: {}", err);
            failure = fmt::format("ffmpeg stopped reading frames ({})", err);
        }
    }
    in.capturer->stop();
    in.input.reset();  // the end of the picture: ffmpeg finishes its file
    if (failure.empty()) return {};
    push_recorder_notice(*in.ring, fmt::format("error: the screen capture stopped: {}", failure));
    set_all(in.audio_flags);
    return std::unexpected(failure);
}

std::string out_of_descriptors() {
    return fmt::format(fmt::runtime(core::descriptors::kOutOfDescriptors),
                       core::descriptors::open_count().value_or(core::descriptors::limit()), core::descriptors::limit());
}

// The ffmpeg check: a failure to start it (or an answer that never comes) ends the start.
std::optional<std::string> check_ffmpeg(const fs::path& ffmpeg) {
    auto out = app::tools::hidden_command(ffmpeg, false).arg("-version").output(
        std::chrono::duration_cast<std::chrono::milliseconds>(kVersionCheckLimit));
    std::string error;
    if (!out && (out.error() == core::errno_text(EMFILE) || out.error() == core::errno_text(ENFILE))) return out_of_descriptors();
    if (!out) error = out.error();
    else if (out->timed_out) error = "it did not answer -version within 10 s";
    else return std::nullopt;
    if (ffmpeg.is_absolute()) return fmt::format(fmt::runtime(kBundledFfmpegFailed), ffmpeg.string(), error);
    return std::string(kFfmpegNotFound);
}

struct Spawned {
    core::Child child;
    std::optional<std::thread> writer, stderr_reader;
    Spawned(core::Child c) : child(std::move(c)) {}
    Spawned(Spawned&&) = default;
    // Threads not handed over are let go; they end with ffmpeg's pipes.
    ~Spawned() {
        for (auto* t : {&writer, &stderr_reader})
            if (*t && (*t)->joinable()) (*t)->detach();
    }
};

std::expected<Spawned, std::string> spawn_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                                 bool below_normal, bool frame_pipe, const fs::path& capture_path,
                                                 const NoticeSinks& sinks, const std::vector<EncoderPid>& encoders) {
    for (const auto& encoder : encoders) expect_encoder(encoder, kEncoderPending);
    auto command = app::tools::hidden_command(ffmpeg, below_normal)
                       .args(args)
                       .std_in(core::Stdio::pipe)
                       .std_out(core::Stdio::pipe)
                       .std_err(core::Stdio::pipe);
    if (frame_pipe) {
        // Each raw frame becomes a packet of several MiB. Kept on the heap and reused, instead of
        // fresh pages mapped (and zeroed by the kernel) for every frame, they cost a good part less.
        command.env("MALLOC_MMAP_THRESHOLD_", "268435456").env("MALLOC_TRIM_THRESHOLD_", "268435456");
    }
    auto child = command.spawn();
    if (!child) return std::unexpected(child.error());
    // The audio feeds serve this ffmpeg and nothing else.
    for (const auto& encoder : encoders) expect_encoder(encoder, child->pid());
    Spawned s(std::move(*child));
    if (s.child.stdout_pipe())
        s.writer.emplace(write_capture_output, s.child.stdout_pipe().release(), capture_path, sinks.notices);
    if (s.child.stderr_pipe()) s.stderr_reader.emplace(read_ffmpeg_stderr, s.child.stderr_pipe().release(), sinks.notices);
    return s;
}

// The x11grab source for the hardware path, or none when there is nothing to try.
std::optional<X11GrabSource> grabber_source(const RecordingConfig& config) {
    std::string display = platform::capture_display_name();
    if (display.empty() || config.video_source_kind == VideoSourceKind::portal) return std::nullopt;
    auto number = parse_source_number(config.video_source_id);
    if (config.video_source_kind == VideoSourceKind::window) {
        if (!number) return std::nullopt;
        return X11GrabSource{display, true, *number, 0, 0, 0, 0};
    }
    // Monitor and region (recorded as its whole monitor) need the monitor's rectangle.
    auto targets = platform::list_capture_targets();
    if (!targets) return std::nullopt;
    for (const auto& t : *targets) {
        if (t.kind != CaptureTargetKind::display) continue;
        if (!number || t.id == *number) return X11GrabSource{display, false, 0, t.x, t.y, t.width, t.height};
    }
    return std::nullopt;
}

// Undoes a failed grabber attempt: its threads end with its pipes; what it began of the file goes.
void undo_attempt(Spawned& s, const fs::path& capture_path) {
    s.child.close_stdin();
    if (s.writer && s.writer->joinable()) s.writer->join();
    if (s.stderr_reader && s.stderr_reader->joinable()) s.stderr_reader->join();
    std::error_code ec;
    fs::remove(capture_path, ec);
}

}  // namespace

WindowsRecorder::~WindowsRecorder() {
    if (pump_stop) pump_stop->store(true);
    if (audio) set_all(audio->stop_flags);
    for (auto* t : {&pump, &writer, &stderr_reader})
        if (*t && (*t)->joinable()) (*t)->detach();
}

std::optional<core::ExitStatus> WindowsRecorder::check_exit() {
    if (!child) return std::nullopt;
    return child->try_wait();
}

std::string_view capture_path_id(CapturePath path) { return path == CapturePath::x11grab ? "x11grab" : "frame_pipe"; }

std::optional<std::uint64_t> parse_source_number(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    std::string_view s = *id;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
std::optional<CaptureTarget> find_target(std::vector<CaptureTarget> targets, CaptureTargetKind kind, const std::string& id) {
    for (auto& t : targets)
        if (t.kind == kind && std::to_string(t.id) == id) return std::move(t);
    return std::nullopt;
}
}  // namespace

std::optional<CaptureTarget> find_display_target(std::vector<CaptureTarget> targets, const std::string& id) {
    return find_target(std::move(targets), CaptureTargetKind::display, id);
}

std::optional<CaptureTarget> find_window_target(std::vector<CaptureTarget> targets, const std::string& id) {
    return find_target(std::move(targets), CaptureTargetKind::window, id);
}

void write_capture_output(int fd, fs::path capture_path, std::shared_ptr<NoticeRing> ring) {
    CopyHooks hooks;
    hooks.on_filter_stopped = [&](const std::string& reason) {
        logger()->error("ffmpeg's output stopped being whole MP4 boxes ({}); {} ends at the last whole box", reason,
                        capture_path.string());
        push_recorder_notice(*ring, fmt::format("error: the recording stream broke off ({}); the capture file ends "
                                                "at the last whole box",
                                                reason));
    };
    auto result = copy_fragmented_mp4(fd, capture_path, hooks);
    if (result) {
        logger()->info("Capture writer finished: {} bytes in {}", *result, capture_path.string());
    } else {
        logger()->error("Could not write the recording to {}: {}", capture_path.string(), result.error());
        push_recorder_notice(*ring, fmt::format("error: could not write the recording: {}", result.error()));
    }
}

void read_ffmpeg_stderr(int fd, std::shared_ptr<NoticeRing> ring) {
    FdCloser closer{fd};
    char block[kStderrBlock];
    std::string line;
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = block[i];
            if (c == '\r' || c == '\n') flush_ffmpeg_stderr_line(*ring, line);
            else if (line.size() < kStderrLineMax) line.push_back(c);
        }
    }
    flush_ffmpeg_stderr_line(*ring, line);
}

std::expected<void, std::string> wait_for_ffmpeg_exit(core::Child child) {
    auto deadline = Clock::now() + kFfmpegExitLimit;
    for (;;) {
        auto ended = child.try_wait_checked();
        if (!ended) return std::unexpected("Failed to wait on ffmpeg: " + ended.error());
        if (*ended) return {};
        if (Clock::now() >= deadline) {
            child.kill();
            child.wait();
            return {};
        }
        std::this_thread::sleep_for(kStopCheck);
    }
}

std::expected<WindowsRecorder, std::string> start_windows_recorder(const RecordingConfig& config,
                                                                   const fs::path& capture_path,
                                                                   const NoticeSinks& sinks,
                                                                   const RecorderStartOptions& options) {
    auto log = logger();
    // Said as it is: without descriptors nothing below can start, ffmpeg included.
    if (!core::descriptors::have_free(core::descriptors::kRecorderNeed)) return std::unexpected(out_of_descriptors());
    const fs::path ffmpeg = app::tools::resolve_tool_path("ffmpeg");
    if (auto failed = check_ffmpeg(ffmpeg)) return std::unexpected(*failed);

    auto [encoder, info] = choose_recording_encoder(config.encoder);

    RecorderAudio audio;
    if (options.audio) audio = options.audio(config.audio_sources, sinks);
    if (!audio.feed_urls.empty())
        log->info("Audio feeds for {} source(s): {}", audio.feed_urls.size(), quoted_list(audio.feed_urls));
    // Until the recorder is handed over, a failure releases the sound without waiting.
    struct AudioGuard {
        RecorderAudio* audio;
        ~AudioGuard() {
            if (audio) set_all(audio->stop_flags);
        }
    } audio_guard{&audio};

    WindowsRecorder rec;
    rec.encoder = info;
    // The running child, its threads and the sound become the recorder's.
    auto hand_over = [&](Spawned& s) {
        rec.child.emplace(std::move(s.child));
        rec.writer = std::move(s.writer);
        rec.stderr_reader = std::move(s.stderr_reader);
        audio_guard.audio = nullptr;
        if (!audio.feed_urls.empty() || audio.stop) rec.audio = std::move(audio);
        return std::expected<WindowsRecorder, std::string>(std::move(rec));
    };

    // ffmpeg's own grabber, for hardware encoders.
    if (is_hardware(encoder)) {
        if (auto source = grabber_source(config)) {
            auto args = build_x11grab_args(*source, config, encoder, audio.feed_urls);
            log->info("Spawning ffmpeg (x11grab, {}) with args: {}", ffmpeg_encoder_name(encoder), quoted_list(args));
            auto spawned = spawn_ffmpeg(ffmpeg, args, false, false, capture_path, sinks, audio.encoders);
            if (!spawned) {
                log->warn("x11grab ffmpeg did not spawn ({}); using the wgc pipe", spawned.error());
            } else {
                std::this_thread::sleep_for(kGrabberLiveness);
                if (auto ended = spawned->child.try_wait()) {
                    log->warn("x11grab exited at start ({}); using the wgc pipe", exit_code_text(*ended));
                    undo_attempt(*spawned, capture_path);
                } else {
                    rec.path = CapturePath::x11grab;
                    return hand_over(*spawned);
                }
            }
        }
    }

    // The frame pipe.
    auto listed = platform::list_capture_targets();
    std::vector<CaptureTarget> targets = listed ? std::move(*listed) : std::vector<CaptureTarget>{};
    std::optional<CaptureTarget> target;
    const auto& id = config.video_source_id;
    switch (config.video_source_kind) {
        case VideoSourceKind::monitor:
        case VideoSourceKind::region:
            if (id && !id->empty()) {
                target = find_display_target(std::move(targets), *id);
                if (!target) return std::unexpected(fmt::format(fmt::runtime(kDisplayNotFound), *id));
            } else {
                for (auto& t : targets)
                    if (t.kind == CaptureTargetKind::display) {
                        target = std::move(t);
                        break;
                    }
                if (!target) return std::unexpected(std::string(kNoDisplay));
            }
            break;
        case VideoSourceKind::window:
            if (!id) return std::unexpected(std::string(kWindowIdRequired));
            target = find_window_target(std::move(targets), *id);
            if (!target) return std::unexpected(fmt::format(fmt::runtime(kWindowNotFound), *id));
            break;
        case VideoSourceKind::portal: return std::unexpected(std::string(kPortalUnsupported));
    }

    platform::CaptureOptions capture{*target, effective_framerate(config), config.capture_cursor};
    auto built = platform::build_capturer(capture);
    if (!built) return std::unexpected(fmt::format("Failed to build wgc capturer: {}", platform::describe(built.error())));
    std::unique_ptr<platform::Capturer> capturer = std::move(*built);

    // The first frame fixes the size ffmpeg is told; a target that shows nothing for 5 s fails.
    std::optional<BgraFrame> first;
    auto deadline = Clock::now() + kFirstFrameLimit;
    while (!first) {
        auto next = capturer->next_frame(kStopCheck);
        if (!next) return std::unexpected(fmt::format("Failed to read first capture frame: {}", next.error()));
        if (*next) first = **next;
        else if (Clock::now() >= deadline)
            return std::unexpected(std::string("Failed to read first capture frame: no frame within 5 s"));
    }
    if (first->pixels.size() != static_cast<std::size_t>(first->width) * first->height * 4)
        return std::unexpected(fmt::format("Unexpected frame type from wgc (wanted BGRA): {}x{} frame of {} bytes",
                                           first->width, first->height, first->pixels.size()));

    auto args = build_frame_pipe_args(first->width, first->height, config, encoder, audio.feed_urls);
    log->info("Spawning ffmpeg (wgc pipe, {}) with args: {}", ffmpeg_encoder_name(encoder), quoted_list(args));
    auto spawned = spawn_ffmpeg(ffmpeg, args, encoder == H264Encoder::x264, true, capture_path, sinks, audio.encoders);
    if (!spawned) return std::unexpected(fmt::format("Failed to spawn ffmpeg for wgc pipeline: {}", spawned.error()));
    core::UniqueFd input(spawned->child.stdin_pipe().release());
    if (!input) return std::unexpected(std::string("ffmpeg stdin was not available"));

    PumpInputs pump{std::move(capturer), *first, frame_pipe_layout(encoder), sinks.notices, rec.pump_stop,
                    std::move(input), audio.stop_flags, rec.pump_stats};
    rec.pump.emplace([pump = std::move(pump)]() mutable { (void)pump_capture_frames(std::move(pump)); });
    return hand_over(*spawned);
}

// The callables handed to the recorder pool below capture references only: GCC 12 mishandles coroutine
// frames whose by-value callables own state (it destroys that state twice), while the locals of the
// awaiting coroutine live across the wait anyway.
core::runtime::Task<std::expected<WindowsRecorder, std::string>> run_windows_start_job(RecordingConfig config,
                                                                                       fs::path capture_path,
                                                                                       NoticeSinks sinks,
                                                                                       RecorderStartOptions options) {
    std::optional<std::expected<WindowsRecorder, std::string>> result;
    co_await core::runtime::run_on_recorder_pool([&] {
        result.emplace(start_windows_recorder(config, capture_path, sinks, options));
        return 0;
    });
    co_return std::move(*result);
}

namespace {

// Runs fn (capturing references only) on the blocking pool; the text of a job that failed, if it did.
template <class F>
core::runtime::Task<std::optional<std::string>> blocking_job(F& fn) {
    try {
        co_await core::runtime::run_on_recorder_pool([&fn] {
            fn();
            return 0;
        });
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    } catch (...) {
        co_return std::string("unknown failure");
    }
    co_return std::nullopt;
}

}  // namespace

// GCC 12 takes Asio's sized frame delete for a mismatch with its frame allocation in this coroutine
// (a false positive of -Wmismatched-new-delete); the frame is allocated and freed by Asio's pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<void, std::string>> stop_windows_recorder(WindowsRecorder rec) {
    rec.pump_stop->store(true);
    if (rec.pump) {
        auto join = [&] { rec.pump->join(); };
        auto failed = co_await blocking_job(join);
        rec.pump.reset();
        if (failed) co_return std::unexpected("Pump thread join failed: " + *failed);
    }
    if (rec.child && rec.child->stdin_pipe()) {
        (void)rec.child->write_stdin("q");  // ffmpeg may be gone already
        rec.child->close_stdin();
    }
    if (rec.audio) {
        auto stop_audio = [&] {
            if (rec.audio->stop) rec.audio->stop();
        };
        (void)co_await blocking_job(stop_audio);
        rec.audio.reset();
    }
    if (rec.child) {
        std::expected<void, std::string> waited;
        auto wait = [&] {
            waited = wait_for_ffmpeg_exit(std::move(*rec.child));
            rec.child.reset();
        };
        if (auto failed = co_await blocking_job(wait)) co_return std::unexpected("ffmpeg wait task failed: " + *failed);
        if (!waited) co_return std::unexpected(waited.error());
    }
    if (rec.writer) {
        auto join = [&] { rec.writer->join(); };
        auto failed = co_await blocking_job(join);
        if (failed) co_return std::unexpected("Capture writer join failed: " + *failed);
        rec.writer.reset();
    }
    if (rec.stderr_reader) {
        auto join = [&] { rec.stderr_reader->join(); };
        (void)co_await blocking_job(join);
        rec.stderr_reader.reset();
    }
    co_return std::expected<void, std::string>{};
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands
