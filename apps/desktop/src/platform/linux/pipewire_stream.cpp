// A PipeWire video stream read into BGRA frames: shared-memory buffers only (no GPU here), each buffer
// copied and handed back at once, so the compositor never runs out of buffers.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "platform/linux/portal_capture.hpp"

namespace lorvek::platform::portal {
namespace {

using Clock = std::chrono::steady_clock;

// How long after the format a stream that sent no picture yet counts as a still screen.
constexpr auto kStillStart = std::chrono::milliseconds(1500);

auto logger() { return core::log::target("lorvek_lib::platform::portal"); }

// Byte offsets of blue, green and red within a pixel of each packed format we accept.
struct Layout {
    int b, g, r;
};
// Offsets follow the order in memory, which is the order of the letters: in xRGB byte 0 is
// padding, so red is 1, green 2 and blue 3. A format not listed gives nullopt, and on_param ends
// the stream.
std::optional<Layout> layout_of(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: return Layout{0, 1, 2};
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: return Layout{2, 1, 0};
        case SPA_VIDEO_FORMAT_xRGB:
        case SPA_VIDEO_FORMAT_ARGB: return Layout{3, 2, 1};
        case SPA_VIDEO_FORMAT_xBGR:
        case SPA_VIDEO_FORMAT_ABGR: return Layout{1, 2, 3};
        default: return std::nullopt;
    }
}

// On Linux the steady clock is CLOCK_MONOTONIC, so these values can be compared with the
// producer's timestamps in on_process.
std::int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void pw_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Two threads meet here: PipeWire's loop thread runs the callbacks, and a consumer calls
// next_frame. Three picture buffers keep copying outside the lock: on_process fills spare_ and
// swaps it with latest_, next_frame swaps latest_ with front_. An unread picture is replaced by
// the next, so the consumer gets the newest one and not a queue.
class Stream final : public PipeWireStream {
public:
    ~Stream() override { close(); }

    // Takes over fd in every case: it is closed here on the failures before the connect, and
    // PipeWire owns it from then on. A failure returns with the objects made so far still in the
    // members, and close() in the destructor takes them down.
    std::expected<void, std::string> open(int fd, std::uint32_t node, std::uint32_t framerate) {
        pw_init_once();
        node_ = node;
        loop_ = pw_thread_loop_new("lorvek-capture", nullptr);
        if (!loop_) {
            ::close(fd);
            return std::unexpected(std::string("PipeWire's loop could not be made"));
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_) {
            ::close(fd);
            return std::unexpected(std::string("PipeWire's context could not be made"));
        }
        if (pw_thread_loop_start(loop_) < 0) {
            ::close(fd);
            return std::unexpected(std::string("PipeWire's loop could not start"));
        }
        // The loop thread is already running, so the objects below are made under its lock. Each
        // return from here on must unlock first, or that thread stays blocked.
        pw_thread_loop_lock(loop_);
        auto unlock = [this] { pw_thread_loop_unlock(loop_); };
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns fd from here, also on failure
        if (!core_) {
            unlock();
            return std::unexpected(fmt::format("Could not connect to the portal's PipeWire remote: {}", std::strerror(errno)));
        }
        // The listeners keep a pointer to their event table, so the tables are static and outlive
        // every stream; `this` travels as the data argument.
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
                auto* self = static_cast<Stream*>(data);
                // Errors on the core object end the stream, with a broken pipe told apart as
                // PipeWire itself having gone. Errors reported for other objects are ignored here.
                if (id == PW_ID_CORE && res == -EPIPE) self->finish(std::string(kPipeWireGone));
                else if (id == PW_ID_CORE) self->finish(fmt::format("PipeWire failed: {}", message ? message : "unknown error"));
            };
            return e;
        }();
        pw_core_add_listener(core_, &core_hook_, &core_events, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registry_events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global_remove = [](void* data, std::uint32_t id) {
                auto* self = static_cast<Stream*>(data);
                // The removal of the very node being captured ends the stream with the same text
                // that on_state uses for a lost source.
                if (id == self->node_) self->finish(std::string(kSourceGone));
            };
            return e;
        }();
        if (registry_) pw_registry_add_listener(registry_, &registry_hook_, &registry_events, this);

        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr);
        // pw_stream_new takes ownership of props, so they are not freed here.
        stream_ = pw_stream_new(core_, "lorvek-screen", props);
        if (!stream_) {
            unlock();
            return std::unexpected(std::string("PipeWire's stream could not be made"));
        }
        static const pw_stream_events stream_events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
                static_cast<Stream*>(data)->on_state(state, error);
            };
            e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                static_cast<Stream*>(data)->on_param(id, param);
            };
            e.process = [](void* data) { static_cast<Stream*>(data)->on_process(); };
            return e;
        }();
        pw_stream_add_listener(stream_, &stream_hook_, &stream_events, this);

        // The built format points into this stack buffer, so it must stay alive until
        // pw_stream_connect has returned.
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size_def{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
        // A rate of 0/1 stands for a variable rate, so a producer that sends pictures only on
        // change can match. The maximum ranges from 1 to framerate, which therefore must be at
        // least 1; open_pipewire_stream sees to that.
        spa_fraction rate_def{framerate, 1}, rate_min{0, 1}, rate_max{1000, 1};
        spa_fraction max_def{framerate, 1}, max_min{1, 1}, max_max{framerate, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                   SPA_VIDEO_FORMAT_xBGR),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_def, &size_min, &size_max),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_def, &rate_min, &rate_max),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&max_def, &max_min, &max_max)));
        // No modifier is offered, so producers that honour that send shared memory, never DMA-BUF.
        int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                   static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                   params, 1);
        unlock();
        if (rc < 0) return std::unexpected(fmt::format("Could not connect to the screen's PipeWire stream: {}", std::strerror(-rc)));
        return {};
    }

    // An empty result means that the time ran out or interrupt() was called; an error means that
    // the stream has ended. An interrupt comes first, then a waiting picture, so the last picture
    // before an end is still delivered and the error follows at the next call.
    std::expected<std::optional<BgraFrame>, std::string> next_frame(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, timeout, [&] { return fresh_ || !ended_.empty() || interrupted_; });
        if (interrupted_) return std::nullopt;
        if (fresh_) {
            // The swap hands over the picture without copying and leaves the old front_ memory in
            // latest_ for reuse.
            std::swap(front_, latest_);
            front_at_ = latest_at_;
            fresh_ = false;
            delivered_ = true;
            return BgraFrame{width_, height_, front_, front_at_};
        }
        // A compositor may send nothing while the screen stands still, also at the start of a restored
        // share: the recording then begins black at the shared size rather than not at all.
        if (!delivered_ && ended_.empty() && width_ > 0 && Clock::now() - format_at_ >= kStillStart) {
            front_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
            // Every fourth byte is alpha; 255 makes the black picture opaque.
            for (std::size_t i = 3; i < front_.size(); i += 4) front_[i] = 255;
            // Setting this limits the black picture to one, and a real picture delivered earlier
            // rules it out altogether.
            delivered_ = true;
            return BgraFrame{width_, height_, front_, steady_now_us()};
        }
        if (!ended_.empty()) return std::unexpected(ended_);
        return std::nullopt;
    }

    // The flag is set under the lock so that next_frame cannot miss it between testing its
    // condition and going to sleep. It is not cleared again, so later calls return empty at once.
    void interrupt() override {
        {
            std::lock_guard lock(m_);
            interrupted_ = true;
        }
        cv_.notify_all();
    }

    void end(std::string text) override { finish(std::move(text)); }

    // Takes things down in reverse order of making. Under the loop lock each hook is removed
    // before its object goes, so no callback runs on a half-destroyed stream. The lock must be
    // released before the stop, which waits for the loop thread to finish. Null checks make it fit
    // for a partly opened stream and for a second call.
    void close() {
        if (loop_) pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&stream_hook_);
            pw_stream_disconnect(stream_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (registry_) {
            spa_hook_remove(&registry_hook_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&core_hook_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        if (loop_) {
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (context_) pw_context_destroy(context_);
        context_ = nullptr;
        if (loop_) pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

private:
    // The first reason wins: a lost source often triggers further events, and they must not
    // replace the text. Once set, ended_ does not change, so the log line can read it after the
    // lock is released.
    void finish(std::string text) {
        {
            std::lock_guard lock(m_);
            if (!ended_.empty()) return;
            ended_ = std::move(text);
        }
        logger()->info("The screen stream ended: {}", ended_);
        cv_.notify_all();
    }

    void on_state(pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR)
            finish(fmt::format("The screen's PipeWire stream failed: {}", error ? error : "unknown error"));
        else if (state == PW_STREAM_STATE_STREAMING) streaming_ = true;
        else if (state == PW_STREAM_STATE_UNCONNECTED && streaming_) finish(std::string(kSourceGone));
    }

    // Called when the format is settled and again when it changes, for example after a window was
    // resized. Without the RT_PROCESS flag, on_process runs on this same loop thread, so the
    // layout and source size need no lock between the two.
    void on_param(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        std::uint32_t media_type = 0, media_subtype = 0;
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        auto layout = layout_of(info.format);
        // Zero sizes are refused here because on_process computes src_h_ - 1 and copy_into divides
        // by both sizes.
        if (!layout || info.size.width == 0 || info.size.height == 0) {
            finish(fmt::format("The desktop offered a picture format Lorvek cannot read ({})", info.format));
            return;
        }
        layout_ = *layout;
        src_w_ = info.size.width;
        src_h_ = info.size.height;
        {
            std::lock_guard lock(m_);
            if (width_ == 0) {
                // The first size is the recording's; later sizes are scaled into it.
                width_ = src_w_;
                // The clock for the black first picture starts with the first format; later
                // formats do not restart it.
                height_ = src_h_;
                format_at_ = Clock::now();
            }
        }
        logger()->info("Screen stream format {} at {}x{}", info.format, src_w_, src_h_);

        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[2];
        // Asks for 4 buffers, accepting 2 to 16, and lists only the two shared-memory types.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // Requests the header that carries the timestamp and the corrupted flag read in
        // on_process.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(stream_, params, 2);
    }

    // On PipeWire's thread: the newest buffer is copied, every buffer goes back at once.
    void on_process() {
        // With three buffers waiting, the first two go straight back uncopied and only the third
        // is used, so a slow moment does not build up delay.
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
            if (newest) pw_stream_queue_buffer(stream_, newest);
            newest = b;
        }
        if (!newest) return;
        const std::int64_t arrived = steady_now_us();
        spa_buffer* sb = newest->buffer;
        bool copied = false;
        std::int64_t taken_at = arrived;
        if (sb->n_datas > 0 && sb->datas[0].data && sb->datas[0].chunk && width_ > 0) {
            const spa_data& d = sb->datas[0];
            const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
            // Either flag discards the buffer; the previous picture then stays the latest.
            const bool corrupted = (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
                                   (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED));
            // Without a stated stride the rows are taken as tightly packed, four bytes per pixel.
            const std::uint32_t stride = d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride) : src_w_ * 4;
            // The last row needs its pixels but not its padding: 1920x1080 with a stride of 8192
            // needs 8192 * 1079 + 7680 = 8846848 bytes. The sum is kept in 64 bits so that large
            // sizes do not overflow.
            const std::uint64_t need = static_cast<std::uint64_t>(stride) * (src_h_ - 1) + src_w_ * 4ull;
            if (!corrupted && d.chunk->size > 0 && d.chunk->offset + need <= d.maxsize) {
                const auto* src = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
                // spare_ is used on this thread alone, so the slow copy runs without the lock and
                // next_frame is not held up.
                copy_into(spare_, src, stride);
                copied = true;
                // The producer's own time, when it is on our monotonic clock (PipeWire's default).
                if (header && header->pts > 0) {
                    // pts is in nanoseconds. It is used only when it lies within the last second:
                    // with arrival at 5000000 us, a pts of 4990000000 ns gives 4990000 us and is
                    // taken, while 3000000000 ns would be two seconds old and the arrival time
                    // stands.
                    const std::int64_t pts_us = header->pts / 1000;
                    if (pts_us <= arrived && arrived - pts_us < 1'000'000) taken_at = pts_us;
                }
            }
        }
        // Returned whether or not it was copied, and only after the copy, since the producer may
        // overwrite the memory from here on.
        pw_stream_queue_buffer(stream_, newest);
        if (!copied) return;
        {
            std::lock_guard lock(m_);
            std::swap(spare_, latest_);
            latest_at_ = taken_at;
            fresh_ = true;
        }
        cv_.notify_all();
    }

    // Into `out` as BGRA at the recording's size; a source of another size is scaled in, aspect kept,
    // with black bars.
    void copy_into(std::vector<std::uint8_t>& out, const std::uint8_t* src, std::uint32_t stride) {
        // Read without the lock, which holds because this thread is also the one that writes the
        // recording's size.
        const std::uint32_t w = width_, h = height_;
        out.resize(static_cast<std::size_t>(w) * h * 4);
        const Layout l = layout_;
        if (src_w_ == w && src_h_ == h) {
            const bool bgr = l.b == 0 && l.g == 1 && l.r == 2;
            for (std::uint32_t y = 0; y < h; ++y) {
                // Source rows are stride bytes apart, output rows exactly w * 4, so any padding is
                // left out.
                const std::uint8_t* s = src + static_cast<std::size_t>(y) * stride;
                std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * w * 4;
                if (bgr) {
                    std::memcpy(o, s, static_cast<std::size_t>(w) * 4);
                } else {
                    for (std::uint32_t x = 0; x < w; ++x, s += 4, o += 4) {
                        o[0] = s[l.b];
                        o[1] = s[l.g];
                        o[2] = s[l.r];
                        o[3] = 255;
                    }
                }
            }
            return;
        }
        // The buffer is reused and still holds an older picture, which would show through in the
        // bars.
        std::fill(out.begin(), out.end(), 0);
        // The smaller ratio makes the whole source fit. A 1280x1024 source in a 1920x1080
        // recording: min(1.5, 1.0546875) gives 1350x1080, with ox = (1920 - 1350) / 2 = 285 and oy
        // = 0.
        const double scale = std::min(static_cast<double>(w) / src_w_, static_cast<double>(h) / src_h_);
        const auto dw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src_w_ * scale));
        const auto dh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src_h_ * scale));
        // The min calls keep the unsigned subtraction from wrapping should rounding make the
        // scaled size larger than the recording.
        const std::uint32_t ox = (w - std::min(w, dw)) / 2, oy = (h - std::min(h, dh)) / 2;
        for (std::uint32_t y = 0; y < std::min(h, dh); ++y) {
            // Nearest-pixel lookup: in the example above output row 1079 maps to 1079 / 1.0546875,
            // source row 1023. The clamp keeps rounding from reading past the last row.
            const std::uint32_t sy = std::min(src_h_ - 1, static_cast<std::uint32_t>(y / scale));
            const std::uint8_t* row = src + static_cast<std::size_t>(sy) * stride;
            std::uint8_t* o = out.data() + (static_cast<std::size_t>(y + oy) * w + ox) * 4;
            for (std::uint32_t x = 0; x < std::min(w, dw); ++x, o += 4) {
                const std::uint8_t* s = row + std::min(src_w_ - 1, static_cast<std::uint32_t>(x / scale)) * 4;
                o[0] = s[l.b];
                o[1] = s[l.g];
                o[2] = s[l.r];
                o[3] = 255;
            }
        }
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook core_hook_{}, registry_hook_{}, stream_hook_{};
    std::uint32_t node_ = 0;
    bool streaming_ = false;
    // Written on PipeWire's thread only.
    Layout layout_{0, 1, 2};
    std::uint32_t src_w_ = 0, src_h_ = 0;
    std::vector<std::uint8_t> spare_;

    // Writes to the fields from here down are made with m_ held.
    std::mutex m_;
    std::condition_variable cv_;
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::uint8_t> latest_, front_;
    // Microseconds on the steady clock, each belonging to the buffer of the same name.
    std::int64_t latest_at_ = 0, front_at_ = 0;
    bool fresh_ = false;
    bool delivered_ = false;
    Clock::time_point format_at_{};
    bool interrupted_ = false;
    std::string ended_;
};

}  // namespace

// Takes ownership of remote_fd, also when it fails. A framerate of 0 is raised to 1, since the
// offered range would otherwise end below its start. On failure the destroyed Stream cleans up
// what open() had made.
std::expected<std::unique_ptr<PipeWireStream>, std::string> open_pipewire_stream(int remote_fd, std::uint32_t node,
                                                                                 std::uint32_t framerate) {
    auto s = std::make_unique<Stream>();
    if (auto ok = s->open(remote_fd, node, std::max<std::uint32_t>(1, framerate)); !ok) return std::unexpected(ok.error());
    return s;
}

}  // namespace lorvek::platform::portal
