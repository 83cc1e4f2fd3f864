// The sound system over libpulse (PulseAudio, or PipeWire's pulse server). Each Connection runs
// its own non-threaded main loop on the thread that uses it, so no locks are needed and every
// call is bounded by a deadline instead of waiting on the server forever.
//
// Outputs are captured from their monitor source. Device streams carry DONT_MOVE: when the device
// goes away the server kills the stream, and the caller decides where to go next. A program is
// captured with one monitor stream per playback stream of its process tree; a subscription to
// playback-stream events picks up streams the program opens later.
#include "platform/audio_client.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

namespace lorvek::platform::audio {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds one server operation, the opening of a stream and the connection handshake, each on its
// own, so a method that makes several calls can take a multiple of this.
constexpr auto kCallLimit = std::chrono::milliseconds(2000);
// A program's stream that has brought no data for longer than this no longer limits how far the
// mix may go.
constexpr auto kIdlePart = std::chrono::milliseconds(60);
constexpr std::size_t kMaxPartFrames = 48000;  // 1 s waiting for the slowest stream of a program

// Sorts pulse's codes into the kinds callers can act on. A killed stream counts as invalidated
// because that is how the loss of a device shows up with DONT_MOVE; codes without a kind of their
// own keep pulse's text and number under `other`.
AudioError error_from_code(int code) {
    AudioError e;
    switch (code) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: e.kind = ErrorKind::blocked; break;
    case PA_ERR_NOENTITY: e.kind = ErrorKind::not_found; break;
    case PA_ERR_KILLED: e.kind = ErrorKind::invalidated; break;
    case PA_ERR_BUSY: e.kind = ErrorKind::busy; break;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
    case PA_ERR_NOEXTENSION: e.kind = ErrorKind::unsupported; break;
    default: e.kind = ErrorKind::other; break;
    }
    e.description = pa_strerror(code);
    e.code = "pulse error " + std::to_string(code);
    return e;
}

// For failures found on this side, which have no pulse code, so the code field stays empty.
AudioError wrapper_error(std::string text) { return AudioError{ErrorKind::wrapper, std::move(text), {}}; }

// No value means the type cannot be requested from the server, and connect_record refuses it.
std::optional<pa_sample_format_t> pulse_format(SampleType t) {
    switch (t) {
    case SampleType::f32: return PA_SAMPLE_FLOAT32LE;
    case SampleType::s16: return PA_SAMPLE_S16LE;
    case SampleType::s24: return PA_SAMPLE_S24LE;
    case SampleType::s32: return PA_SAMPLE_S32LE;
    case SampleType::unreadable: return std::nullopt;
    }
    return std::nullopt;
}

// The reverse of pulse_format. Server formats outside these four, such as big-endian or 8-bit
// samples, come out as unreadable while channels and rate are still filled in.
StreamFormat format_of(const pa_sample_spec& ss) {
    StreamFormat f;
    switch (ss.format) {
    case PA_SAMPLE_FLOAT32LE: f.type = SampleType::f32; break;
    case PA_SAMPLE_S16LE: f.type = SampleType::s16; break;
    case PA_SAMPLE_S24LE: f.type = SampleType::s24; break;
    case PA_SAMPLE_S32LE: f.type = SampleType::s32; break;
    default: f.type = SampleType::unreadable; break;
    }
    f.channels = ss.channels;
    f.rate = ss.rate;
    return f;
}

std::size_t sample_bytes(SampleType t) {
    switch (t) {
    case SampleType::s16: return 2;
    case SampleType::s24: return 3;
    // Covers f32 and s32, and gives unreadable a non-zero size too, so it can be used as a
    // divisor.
    default: return 4;
    }
}

std::string describe(const char* description) {
    return description && *description ? std::string(description) : std::string("Unnamed device");
}

// The property is text set by the client, so the whole string has to be a number: "1234" gives
// 1234, while "1234x", an empty string or a value too large for 32 bits gives none.
std::optional<std::uint32_t> process_id_of(pa_proplist* props) {
    const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), pid);
    if (ec != std::errc() || *end != '\0') return std::nullopt;
    return pid;
}

struct SinkFacts {
    Endpoint endpoint;
    // The source that carries what this sink plays; empty when the server names none.
    std::string monitor;
    pa_sample_spec spec{};
};
struct SourceFacts {
    Endpoint endpoint;
    pa_sample_spec spec{};
    bool is_monitor = false;
};
struct PlaybackFacts {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    // Empty when the stream's properties hold no usable process id; such a stream is never matched
    // to a program.
    std::optional<std::uint32_t> pid;
};

}  // namespace

// Held by shared_ptr from the Connection and from each CaptureStream made by it, so the loop and
// the context last until the last of them is gone. Callbacks run inside iterate(), on the thread
// that called in.
struct Connection::Impl {
    pa_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

    // The callbacks are cleared first so that disconnecting calls nothing. The context goes before
    // the loop, because it was built on the loop's API. Also cleans up after an open() that failed
    // halfway.
    ~Impl() {
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (loop) pa_mainloop_free(loop);
    }

    // One pass of the loop, waiting at most `limit` for something to happen.
    void iterate(std::chrono::microseconds limit) {
        // Pulse takes a negative timeout as "wait forever", hence the floor of zero.
        if (pa_mainloop_prepare(loop, static_cast<int>(std::max<long long>(0, limit.count()))) < 0) return;
        if (pa_mainloop_poll(loop) < 0) return;
        pa_mainloop_dispatch(loop);
    }

    template <class Done>
    bool run_until(Done done, Clock::time_point deadline) {
        // The condition is tested before the clock, so something already true succeeds even when
        // the deadline has passed.
        while (!done()) {
            auto now = Clock::now();
            if (now >= deadline) return false;
            iterate(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
        }
        return true;
    }

    // True only in the READY state, so it is also false while the context is still connecting.
    bool alive() const { return pa_context_get_state(ctx) == PA_CONTEXT_READY; }

    // Meant for use right after a failure, so it never reports "OK": with the connection gone and
    // no code set it says the connection ended, and otherwise an unset code becomes "unknown".
    AudioError last_error() const {
        int code = pa_context_errno(ctx);
        if (!alive() && code == PA_OK) code = PA_ERR_CONNECTIONTERMINATED;
        return error_from_code(code == PA_OK ? PA_ERR_UNKNOWN : code);
    }

    // Runs an operation to its end; false (with the operation cancelled) when it does not end in time.
    bool finish(pa_operation* op) {
        // Pulse returns a null operation when a request could not be made, so call results can be
        // passed in directly. A non-null operation is owned and released here.
        if (!op) return false;
        bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !alive(); },
                              Clock::now() + kCallLimit);
        // The callbacks write into locals of the calling method. Cancelling keeps a late answer
        // from being delivered after those are gone.
        if (!done || pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return ok;
    }

    // First the default sink, second the default source. A name the server does not give stays
    // empty.
    std::expected<std::pair<std::string, std::string>, AudioError> defaults() {
        std::pair<std::string, std::string> names;
        auto cb = [](pa_context*, const pa_server_info* i, void* data) {
            auto* out = static_cast<std::pair<std::string, std::string>*>(data);
            if (i->default_sink_name) out->first = i->default_sink_name;
            if (i->default_source_name) out->second = i->default_source_name;
        };
        if (!finish(pa_context_get_server_info(ctx, cb, &names))) return std::unexpected(last_error());
        return names;
    }

    // With a name it asks for that sink, with null for all of them. A finished query that matched
    // nothing gives an empty list rather than an error, which is why callers test for empty.
    std::expected<std::vector<SinkFacts>, AudioError> sinks(const char* name) {
        std::vector<SinkFacts> out;
        auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            // Pulse calls once per entry and then once more with `eol` set and no entry, for the
            // end of the list or for an error.
            if (eol || !i) return;
            static_cast<std::vector<SinkFacts>*>(data)->push_back(
                {{i->name, describe(i->description)}, i->monitor_source_name ? i->monitor_source_name : "", i->sample_spec});
        };
        pa_operation* op = name ? pa_context_get_sink_info_by_name(ctx, name, cb, &out)
                                : pa_context_get_sink_info_list(ctx, cb, &out);
        // Entries received before a failure are kept; only a failure with nothing to show is an
        // error.
        if (!finish(op) && out.empty()) return std::unexpected(last_error());
        return out;
    }

    // Unlike sinks(), an empty result is an error here, so the caller always gets one sink.
    std::expected<SinkFacts, AudioError> sink_by_index(std::uint32_t index) {
        std::vector<SinkFacts> out;
        auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            if (eol || !i) return;
            static_cast<std::vector<SinkFacts>*>(data)->push_back(
                {{i->name, describe(i->description)}, i->monitor_source_name ? i->monitor_source_name : "", i->sample_spec});
        };
        if (!finish(pa_context_get_sink_info_by_index(ctx, index, cb, &out)) || out.empty())
            return std::unexpected(last_error());
        return out.front();
    }

    std::expected<std::vector<SourceFacts>, AudioError> sources(const char* name) {
        std::vector<SourceFacts> out;
        auto cb = [](pa_context*, const pa_source_info* i, int eol, void* data) {
            if (eol || !i) return;
            // A source that belongs to a sink is that sink's monitor; endpoints() uses the flag to
            // leave it out of the inputs.
            static_cast<std::vector<SourceFacts>*>(data)->push_back(
                {{i->name, describe(i->description)}, i->sample_spec, i->monitor_of_sink != PA_INVALID_INDEX});
        };
        pa_operation* op = name ? pa_context_get_source_info_by_name(ctx, name, cb, &out)
                                : pa_context_get_source_info_list(ctx, cb, &out);
        if (!finish(op) && out.empty()) return std::unexpected(last_error());
        return out;
    }

    std::expected<std::vector<PlaybackFacts>, AudioError> playbacks() {
        std::vector<PlaybackFacts> out;
        auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
            if (eol || !i) return;
            static_cast<std::vector<PlaybackFacts>*>(data)->push_back({i->index, i->sink, process_id_of(i->proplist)});
        };
        if (!finish(pa_context_get_sink_input_info_list(ctx, cb, &out))) return std::unexpected(last_error());
        return out;
    }

    // Opens a recording stream on a source and waits until it is ready. With `playback` set it
    // hears just that playback stream, not the sink's whole output. The caller owns the returned
    // stream and must disconnect and unref it.
    std::expected<pa_stream*, AudioError> connect_record(const std::string& device, StreamFormat format,
                                                          std::optional<std::uint32_t> playback, bool corked) {
        auto pf = pulse_format(format.type);
        pa_sample_spec ss{};
        // The clamp stops a large count from wrapping in the narrow field: 258 channels would
        // otherwise become 2. The check below looks at the unclamped count and still rejects it.
        if (pf) ss = {*pf, format.rate, static_cast<std::uint8_t>(std::min<unsigned>(format.channels, 255))};
        if (!pf || format.channels == 0 || format.channels > PA_CHANNELS_MAX || format.rate == 0 || !pa_sample_spec_valid(&ss))
            return std::unexpected(wrapper_error("Could not find a compatible format"));
        pa_channel_map map;
        // The order the down-mix assumes: FL FR FC LFE BL BR SL SR.
        if (!pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_WAVEEX))
            return std::unexpected(wrapper_error("Could not find a compatible format"));
        pa_stream* s = pa_stream_new(ctx, "Lorvek capture", &ss, &map);
        if (!s) return std::unexpected(last_error());
        // Must be set before the stream is connected.
        if (playback && pa_stream_set_monitor_stream(s, *playback) != 0) {
            auto e = last_error();
            pa_stream_unref(s);
            return std::unexpected(e);
        }
        // Sizes are in bytes of whole frames. For stereo float at 48000 Hz a frame is 8 bytes, so
        // maxlength is 8 * 9600 = 76800 and fragsize is 8 * 480 = 3840.
        const std::uint32_t frame = static_cast<std::uint32_t>(pa_frame_size(&ss));
        pa_buffer_attr attr{};
        attr.maxlength = frame * (format.rate / 5);   // 200 ms
        attr.fragsize = frame * (format.rate / 100);  // 10 ms packets
        // All bits set leaves the value to the server; these three concern playback only.
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // ADJUST_LATENCY asks the server to fit the device's latency to the fragment size. A
        // corked stream delivers nothing until it is uncorked by start().
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                    (corked ? PA_STREAM_START_CORKED : 0));
        if (pa_stream_connect_record(s, device.c_str(), &attr, flags) != 0) {
            auto e = last_error();
            pa_stream_unref(s);
            return std::unexpected(e);
        }
        bool settled = run_until(
            [&] {
                auto st = pa_stream_get_state(s);
                return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED || !alive();
            },
            Clock::now() + kCallLimit);
        if (!settled || pa_stream_get_state(s) != PA_STREAM_READY) {
            // The error is taken before the stream is disconnected, as later calls may change the
            // context's last code.
            auto e = settled ? last_error() : wrapper_error("the sound server did not open the stream in time");
            pa_stream_disconnect(s);
            pa_stream_unref(s);
            return std::unexpected(e);
        }
        return s;
    }
};

namespace {

// One pulse stream of a capture, with what a program's mix keeps for it.
struct Part {
    pa_stream* stream = nullptr;
    // Index of the playback stream being monitored; empty for a device capture.
    std::optional<std::uint32_t> playback;
    // Interleaved stereo floats read but not yet mixed; a device capture leaves it empty.
    std::deque<float> fifo;
    Clock::time_point last_data{};

    bool failed() const {
        auto st = pa_stream_get_state(stream);
        return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
    }
};

// Part has no destructor, so each one that is dropped has to pass through here. Clearing the
// pointer makes a second call do nothing.
void release(Part& p) {
    if (!p.stream) return;
    pa_stream_disconnect(p.stream);
    pa_stream_unref(p.stream);
    p.stream = nullptr;
}

}  // namespace

// The subscribe callback keeps a raw pointer to this object. It lives behind a unique_ptr, so
// moving a CaptureStream leaves that address unchanged.
struct CaptureStream::Impl {
    std::shared_ptr<Connection::Impl> conn;
    StreamFormat format;
    std::vector<Part> parts;
    bool program = false;
    // Decides whether streams found by a scan open corked (before start) or running.
    bool started = false;
    // Set by the subscribe callback and acted on by program_packet, outside the callback.
    bool rescan = false;
    std::function<bool(std::uint32_t)> belongs;
    std::vector<float> mix;

    // The callback has to go first, since it points at this object. The streams are released while
    // `conn` still keeps their context alive.
    ~Impl() {
        if (program) pa_context_set_subscribe_callback(conn->ctx, nullptr, nullptr);
        for (auto& p : parts) release(p);
    }

    // Lost connections and failed streams count as ready too, so wait() returns at once and
    // next_packet() can deal with them.
    bool any_ready() const {
        if (rescan || !conn->alive()) return true;
        for (const auto& p : parts)
            if (p.failed() || pa_stream_readable_size(p.stream) > 0) return true;
        return false;
    }

    std::expected<void, AudioError> cork(pa_stream* s, bool on) {
        auto cb = [](pa_stream*, int, void*) {};
        if (!conn->finish(pa_stream_cork(s, on ? 1 : 0, cb, nullptr))) return std::unexpected(conn->last_error());
        return {};
    }

    // Opens monitor streams for the program's playback streams that have none yet.
    void scan_playbacks() {
        // Cleared before the queries, not after: they run the loop, and an event that arrives
        // meanwhile must lead to another scan.
        rescan = false;
        auto list = conn->playbacks();
        // When the list cannot be had, the streams already open carry on.
        if (!list) return;
        for (const auto& pb : *list) {
            if (!pb.pid || !belongs(*pb.pid)) continue;
            // A change event is also sent for streams that are already captured, so a playback
            // that has a part is skipped to avoid mixing it twice.
            if (std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.playback == pb.index; })) continue;
            auto sink = conn->sink_by_index(pb.sink);
            if (!sink) continue;
            auto s = conn->connect_record(sink->monitor, kRequestedFormat, pb.index, !started);
            if (!s) continue;  // the stream ended meanwhile
            // Starting from now gives the new stream the idle time to deliver its first data
            // before the mix goes on without it.
            parts.push_back(Part{*s, pb.index, {}, Clock::now()});
        }
    }

    // Reads at most one fragment per call. An empty optional means there is nothing to read yet;
    // an error means the stream or the connection has ended.
    std::expected<std::optional<Packet>, AudioError> device_packet(std::vector<std::byte>& bytes) {
        Part& p = parts.front();
        if (!conn->alive()) return std::unexpected(conn->last_error());
        if (p.failed()) return std::unexpected(conn->last_error());
        if (pa_stream_readable_size(p.stream) == 0) return std::optional<Packet>{};
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(p.stream, &data, &n) != 0) return std::unexpected(conn->last_error());
        if (n == 0) return std::optional<Packet>{};
        // At least one channel, so the division below never has a zero divisor.
        const std::size_t frame = std::max<std::size_t>(format.channels, 1) * sample_bytes(format.type);
        bytes.resize(n);
        // Null data with a length is a gap in the recording. It is filled with zeros and flagged
        // in the packet, so the timeline keeps its length.
        if (data) std::memcpy(bytes.data(), data, n);
        else std::fill(bytes.begin(), bytes.end(), std::byte{0});
        // The peeked memory is valid only until the drop, so the copy comes first. A 3840-byte
        // fragment of stereo float is 480 frames.
        pa_stream_drop(p.stream);
        return std::optional<Packet>{Packet{n / frame, data == nullptr}};
    }

    // Three steps: follow changes in the program's streams, drain each stream into its queue, then
    // mix as many frames as the active streams have in common. A program with no open streams
    // gives no packet and no error.
    std::expected<std::optional<Packet>, AudioError> program_packet(std::vector<std::byte>& bytes) {
        if (!conn->alive()) return std::unexpected(conn->last_error());
        if (rescan) scan_playbacks();
        const auto now = Clock::now();
        for (auto it = parts.begin(); it != parts.end();) {
            if (it->failed()) {  // the playback ended or moved; a move comes back through the rescan
                release(*it);
                it = parts.erase(it);
                continue;
            }
            const void* data = nullptr;
            std::size_t n = 0;
            while (pa_stream_readable_size(it->stream) > 0 && pa_stream_peek(it->stream, &data, &n) == 0 && n > 0) {
                const std::size_t count = n / sizeof(float);
                if (data) {
                    auto* f = static_cast<const float*>(data);
                    it->fifo.insert(it->fifo.end(), f, f + count);
                } else {
                    // A gap becomes silence of the same length, which keeps this stream in step
                    // with the others.
                    it->fifo.insert(it->fifo.end(), count, 0.0f);
                }
                pa_stream_drop(it->stream);
                it->last_data = now;
            }
            // Bounds a queue that waits for a slower stream by dropping the oldest samples: of
            // 100000 samples 4000 go and 96000 stay, which is 48000 stereo frames.
            if (it->fifo.size() > 2 * kMaxPartFrames)
                it->fifo.erase(it->fifo.begin(), it->fifo.begin() + static_cast<std::ptrdiff_t>(it->fifo.size() - 2 * kMaxPartFrames));
            ++it;
        }
        // Mix as far as every stream that is still delivering has reached; a stream that has gone
        // quiet does not hold the others back.
        std::optional<std::size_t> frames;
        std::size_t most = 0;
        for (const auto& p : parts) {
            most = std::max(most, p.fifo.size() / 2);
            // With active queues of 480 and 300 frames and an idle one of 0, `frames` is 300. If
            // no stream is active it stays unset, and `most` lets the remainders be played out.
            if (now - p.last_data <= kIdlePart) frames = std::min(frames.value_or(SIZE_MAX), p.fifo.size() / 2);
        }
        const std::size_t n = frames.value_or(most);
        if (n == 0) return std::optional<Packet>{};
        mix.assign(2 * n, 0.0f);
        for (auto& p : parts) {
            // Rounded down to whole stereo frames so left and right never swap. A queue shorter
            // than the mix adds what it has and is silent for the rest.
            const std::size_t take = std::min(2 * n, p.fifo.size() - p.fifo.size() % 2);
            // The sum is not clamped: 0.8 and 0.7 give 1.5, which a float sample can hold.
            for (std::size_t i = 0; i < take; ++i) mix[i] += p.fifo[i];
            // Whatever lies beyond the mixed length stays queued for the next packet.
            p.fifo.erase(p.fifo.begin(), p.fifo.begin() + static_cast<std::ptrdiff_t>(take));
        }
        bytes.resize(mix.size() * sizeof(float));
        std::memcpy(bytes.data(), mix.data(), bytes.size());
        return std::optional<Packet>{Packet{n, false}};
    }
};

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
// The special members are defaulted here, where Impl is a complete type, as the unique_ptr needs
// that to delete it.
CaptureStream::~CaptureStream() = default;

StreamFormat CaptureStream::format() const { return impl_->format; }

std::expected<void, AudioError> CaptureStream::start() {
    // Set before uncorking, so program streams found from now on open running. The first stream
    // that cannot be uncorked ends the call with its error.
    impl_->started = true;
    for (auto& p : impl_->parts)
        if (auto r = impl_->cork(p.stream, false); !r) return r;
    return {};
}

// Failed streams are skipped and errors dropped, as there is nothing to pause on a stream that has
// ended.
void CaptureStream::stop() {
    for (auto& p : impl_->parts)
        if (!p.failed()) (void)impl_->cork(p.stream, true);
}

// Returns early as soon as there is something to handle, and does not say which case it was;
// next_packet() tells.
void CaptureStream::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    (void)impl_->conn->run_until([&] { return impl_->any_ready(); }, deadline);
}

// Does not wait for data. `bytes` is resized to fit a packet and can be reused between calls; when
// no packet is returned its content means nothing.
std::expected<std::optional<Packet>, AudioError> CaptureStream::next_packet(std::vector<std::byte>& bytes) {
    return impl_->program ? impl_->program_packet(bytes) : impl_->device_packet(bytes);
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Each early return drops `impl`, whose destructor frees what was made so far. Success means the
// context reached READY.
std::expected<Connection, AudioError> Connection::open() {
    auto impl = std::make_shared<Impl>();
    impl->loop = pa_mainloop_new();
    if (!impl->loop) return std::unexpected(wrapper_error("could not create a sound-server loop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Lorvek");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tovik.lorvek");
    impl->ctx = pa_context_new_with_proplist(pa_mainloop_get_api(impl->loop), "Lorvek", props);
    pa_proplist_free(props);
    if (!impl->ctx) return std::unexpected(wrapper_error("could not create a sound-server context"));
    // NOAUTOSPAWN: with no server running the connection fails instead of starting one.
    if (pa_context_connect(impl->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(error_from_code(pa_context_errno(impl->ctx)));
    bool settled = impl->run_until(
        [&] {
            auto st = pa_context_get_state(impl->ctx);
            // The failed states end the wait too, so a refused connection is reported at once
            // rather than after the time limit.
            return st == PA_CONTEXT_READY || st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
        },
        Clock::now() + kCallLimit);
    if (!settled) return std::unexpected(wrapper_error("the sound server did not answer in time"));
    if (!impl->alive()) return std::unexpected(error_from_code(pa_context_errno(impl->ctx)));
    return Connection(std::move(impl));
}

// Asks for the name first and then for the device, so a default that vanishes between the two
// queries is reported as an error.
std::expected<Endpoint, AudioError> Connection::default_endpoint(Flow flow) {
    auto names = impl_->defaults();
    if (!names) return std::unexpected(names.error());
    const std::string& name = flow == Flow::render ? names->first : names->second;
    // A server without a default device is reported as not found.
    if (name.empty()) return std::unexpected(error_from_code(PA_ERR_NOENTITY));
    return endpoint(flow, name);
}

std::expected<Endpoint, AudioError> Connection::endpoint(Flow flow, const std::string& id) {
    if (flow == Flow::render) {
        auto found = impl_->sinks(id.c_str());
        if (!found) return std::unexpected(found.error());
        if (found->empty()) return std::unexpected(error_from_code(PA_ERR_NOENTITY));
        return found->front().endpoint;
    }
    auto found = impl_->sources(id.c_str());
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(error_from_code(PA_ERR_NOENTITY));
    return found->front().endpoint;
}

// For inputs the monitor sources are left out, since they carry what the outputs play.
std::expected<std::vector<Endpoint>, AudioError> Connection::endpoints(Flow flow) {
    std::vector<Endpoint> out;
    if (flow == Flow::render) {
        auto found = impl_->sinks(nullptr);
        if (!found) return std::unexpected(found.error());
        for (auto& s : *found) out.push_back(std::move(s.endpoint));
        return out;
    }
    auto found = impl_->sources(nullptr);
    if (!found) return std::unexpected(found.error());
    for (auto& s : *found)
        if (!s.is_monitor) out.push_back(std::move(s.endpoint));
    return out;
}

// Each process id appears once, however many streams it plays, in the order the server listed
// them. Streams without an id are skipped.
std::expected<std::vector<std::uint32_t>, AudioError> Connection::session_pids() {
    auto list = impl_->playbacks();
    if (!list) return std::unexpected(list.error());
    std::vector<std::uint32_t> out;
    for (const auto& pb : *list)
        if (pb.pid && std::find(out.begin(), out.end(), *pb.pid) == out.end()) out.push_back(*pb.pid);
    return out;
}

bool Connection::per_program_supported() const { return true; }

// Asked from the server on each call. The type may be unreadable, which connect_record would
// refuse.
std::expected<StreamFormat, AudioError> Connection::mix_format(Flow flow, const Endpoint& device) {
    if (flow == Flow::render) {
        auto found = impl_->sinks(device.id.c_str());
        if (!found) return std::unexpected(found.error());
        if (found->empty()) return std::unexpected(error_from_code(PA_ERR_NOENTITY));
        return format_of(found->front().spec);
    }
    auto found = impl_->sources(device.id.c_str());
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(error_from_code(PA_ERR_NOENTITY));
    return format_of(found->front().spec);
}

// An output is recorded through its monitor, so the sink is looked up first; one without a monitor
// is reported as not found. The stream opens corked and delivers nothing until start().
std::expected<CaptureStream, AudioError> Connection::open_endpoint(Flow flow, const Endpoint& device,
                                                                   StreamFormat format) {
    std::string source = device.id;
    if (flow == Flow::render) {
        auto found = impl_->sinks(device.id.c_str());
        if (!found) return std::unexpected(found.error());
        if (found->empty() || found->front().monitor.empty()) return std::unexpected(error_from_code(PA_ERR_NOENTITY));
        source = found->front().monitor;
    }
    auto s = impl_->connect_record(source, format, std::nullopt, true);
    if (!s) return std::unexpected(s.error());
    auto impl = std::make_unique<CaptureStream::Impl>();
    impl->conn = impl_;
    impl->format = format;
    impl->parts.push_back(Part{*s, std::nullopt, {}, Clock::now()});
    return CaptureStream(std::move(impl));
}

// The callback is set first, then the subscription, then the first scan, so a playback that begins
// during the scan still raises an event. Finding no playback is not an error: the stream starts
// empty and gains parts later.
std::expected<CaptureStream, AudioError> Connection::open_program(std::function<bool(std::uint32_t pid)> belongs) {
    auto impl = std::make_unique<CaptureStream::Impl>();
    impl->conn = impl_;
    impl->format = kRequestedFormat;
    impl->program = true;
    impl->belongs = std::move(belongs);
    // Only raises a flag, because it runs while the loop is dispatching and a scan would have to
    // run that same loop. Removals are ignored here: a playback that ends makes its stream fail,
    // and program_packet drops it.
    auto on_event = [](pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* data) {
        auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
            (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE))
            static_cast<CaptureStream::Impl*>(data)->rescan = true;
    };
    pa_context_set_subscribe_callback(impl_->ctx, on_event, impl.get());
    auto done = [](pa_context*, int, void*) {};
    if (!impl_->finish(pa_context_subscribe(impl_->ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, done, nullptr))) {
        pa_context_set_subscribe_callback(impl_->ctx, nullptr, nullptr);
        // The callback is already cleared, so the destructor need not do it again.
        impl->program = false;
        return std::unexpected(impl_->last_error());
    }
    impl->scan_playbacks();
    return CaptureStream(std::move(impl));
}

}  // namespace lorvek::platform::audio
